// A bound on bytes held at once, shared by many threads: a holder reserves room before it takes
// the bytes and gives it back once it has let them go. Reservations are one relaxed counter, no
// lock; the bound admits a reservation when the bytes reserved, its own included, stay within the
// limit. A bound may be closed for good: no reservation is admitted afterwards, and the closed
// mark lives in the same counter, so every reservation is either counted before the close (and
// seen in Bytes by whoever closed it) or refused. Any thread.
#pragma once

#include <stddef.h>

#include <atomic>

class ByteBound {
 public:
  // The closed mark, in the counter's top bit: no bound comes near it.
  static constexpr size_t kClosed = ~(~size_t{0} >> 1);

  explicit ByteBound(size_t limit) : m_limit(limit) {}
  ByteBound(const ByteBound&) = delete;
  ByteBound& operator=(const ByteBound&) = delete;

  // Reserves room for `bytes`. False, with nothing reserved, when that would take the bytes over
  // the limit (with `always`, reserves anyway), and whenever the bound is closed.
  bool Reserve(size_t bytes, bool always = false) {
    size_t before = m_bytes.fetch_add(bytes, std::memory_order_relaxed);
    if ((before & kClosed) == 0 &&
        (always || (before + bytes) <= m_limit.load(std::memory_order_relaxed))) {
      return true;
    }
    m_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  // Gives back room reserved before.
  void Unreserve(size_t bytes) { m_bytes.fetch_sub(bytes, std::memory_order_relaxed); }
  // Bytes reserved now.
  size_t Bytes() const { return m_bytes.load(std::memory_order_relaxed) & ~kClosed; }
  // Admits no reservation from now on; the room reserved before stays until given back. Once
  // a Bytes read after the close answers 0, no reservation is held and none will be.
  void Close() { m_bytes.fetch_or(kClosed, std::memory_order_relaxed); }
  // Admits reservations again.
  void Reopen() { m_bytes.fetch_and(~kClosed, std::memory_order_relaxed); }
  // Closed, and no room reserved: whoever reserved before the close has given it back.
  bool ClosedAndEmpty() const { return m_bytes.load(std::memory_order_relaxed) == kClosed; }
  // Whether the bound is closed (a refused reservation asks, to say why it was refused).
  bool Closed() const { return (m_bytes.load(std::memory_order_relaxed) & kClosed) != 0; }
  size_t Limit() const { return m_limit.load(std::memory_order_relaxed); }
  // Tests only: another bound.
  void SetLimitForTest(size_t bytes) { m_limit.store(bytes, std::memory_order_relaxed); }

 private:
  // On cache lines of their own: the reservations change with every holder, the limit hardly
  // ever.
  alignas(64) std::atomic<size_t> m_bytes{0};
  alignas(64) std::atomic<size_t> m_limit;
};
