// The request keys that are cancelled, remembered up to a fixed number. A key is cancelled by a
// cancel and revived by a new request with the same key; when more keys are cancelled than the
// table remembers, the oldest cancellation is forgotten first (cancelling a key again makes it
// the newest). A forgotten key counts as not cancelled. So a poster that cancels ever-new keys
// costs a bounded amount of memory, while a key cancelled among the latest `capacity`
// cancellations is refused as before.
// Not thread-safe: the request registry guards it with its lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <unordered_map>
#include <utility>

class CancelledKeys {
 public:
  // Cancellations remembered by the Core: far more requests than plug-ins keep in flight at once,
  // at about 64 bytes each.
  static constexpr size_t kDefaultCapacity = 4096;

  explicit CancelledKeys(size_t capacity = kDefaultCapacity) : m_capacity(capacity) {}

  // Cancels `key`. True when this made the table forget the cancellation of another key.
  bool Cancel(uint32_t key);
  // A new request with `key`: it is no longer cancelled.
  void Revive(uint32_t key) { m_cancelled.erase(key); }
  bool Contains(uint32_t key) const { return m_cancelled.count(key) != 0; }
  // Keys cancelled and remembered: never more than the capacity.
  size_t Size() const { return m_cancelled.size(); }

 private:
  const size_t m_capacity;
  uint64_t m_nextCancel = 0;
  // Key -> the number of its latest cancellation.
  std::unordered_map<uint32_t, uint64_t> m_cancelled;
  // The latest `m_capacity` cancellations, oldest first. An entry whose number is no longer its
  // key's latest (revived, or cancelled again since) is left to age out.
  std::deque<std::pair<uint32_t, uint64_t>> m_order;
};
