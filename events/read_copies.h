// The bytes of request payload that Read call threads hold in copies of their own, bounded. A
// request is copied once for every Read call it starts, and each copy lives as long as its Read
// runs, so readers slower than their requesters would otherwise hold copies without limit. Room
// for a copy is reserved before the copy is made (a Read that finds none is skipped); the call
// thread gives it back once it has freed the copy. Reservations are one relaxed counter, no lock.
// Any thread.
#pragma once

#include <stddef.h>

#include <atomic>

class ReadCopies {
 public:
  // The default bound: 256 MiB of payload copies held by Read calls at once, as much as the queue
  // of events waiting for delivery may hold.
  static constexpr size_t kDefaultLimit = size_t{256} << 20;

  // Reserves room for `bytes`. False, with nothing reserved, when that would take the bytes held
  // over the limit.
  bool Reserve(size_t bytes) {
    size_t before = m_bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (before + bytes <= m_limit.load(std::memory_order_relaxed)) {
      return true;
    }
    m_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  // Gives back room of a copy freed, or of a Read that was skipped after all.
  void Unreserve(size_t bytes) { m_bytes.fetch_sub(bytes, std::memory_order_relaxed); }
  // Bytes reserved now.
  size_t Bytes() const { return m_bytes.load(std::memory_order_relaxed); }
  size_t Limit() const { return m_limit.load(std::memory_order_relaxed); }
  // Tests only: another bound.
  void SetLimitForTest(size_t bytes) { m_limit.store(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> m_bytes{0};
  std::atomic<size_t> m_limit{kDefaultLimit};
};
