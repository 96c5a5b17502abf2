// A bound on bytes held at once, shared by many threads: a holder reserves room before it takes
// the bytes and gives it back once it has let them go. Reservations are one relaxed counter, no
// lock; the bound admits a reservation when the bytes reserved, its own included, stay within the
// limit. Any thread.
#pragma once

#include <stddef.h>

#include <atomic>

class ByteBound {
 public:
  explicit ByteBound(size_t limit) : m_limit(limit) {}
  ByteBound(const ByteBound&) = delete;
  ByteBound& operator=(const ByteBound&) = delete;

  // Reserves room for `bytes`. False, with nothing reserved, when that would take the bytes over
  // the limit; with `always`, reserves anyway.
  bool Reserve(size_t bytes, bool always = false) {
    size_t before = m_bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (always || before + bytes <= m_limit.load(std::memory_order_relaxed)) {
      return true;
    }
    m_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  // Gives back room reserved before.
  void Unreserve(size_t bytes) { m_bytes.fetch_sub(bytes, std::memory_order_relaxed); }
  // Bytes reserved now.
  size_t Bytes() const { return m_bytes.load(std::memory_order_relaxed); }
  size_t Limit() const { return m_limit.load(std::memory_order_relaxed); }
  // Tests only: another bound.
  void SetLimitForTest(size_t bytes) { m_limit.store(bytes, std::memory_order_relaxed); }

 private:
  // On cache lines of their own: the reservations change with every holder, the limit hardly
  // ever.
  alignas(64) std::atomic<size_t> m_bytes{0};
  alignas(64) std::atomic<size_t> m_limit;
};
