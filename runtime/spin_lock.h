// A lock for critical sections of a few dozen instructions that many threads take often (the
// event queue's push). Taking it is one atomic exchange and giving it back a plain store, where a
// mutex pays a second locked instruction to give it back (it must find out whether anyone
// sleeps). A thread that finds it taken spins briefly, then yields its CPU until it is free: the
// holder may have lost its CPU, and nothing is ever slept on. Never hold it around anything that
// may block for long. Annotated like pt::Mutex. Not copyable. Any thread.
#pragma once

#include <sched.h>

#include <atomic>

#include "runtime/pt_basics.h"
#include "runtime/thread_annotations.h"

namespace pt {

class CAPABILITY("mutex") SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void Lock() ACQUIRE() {
    while (m_taken.exchange(true, std::memory_order_acquire)) {
      for (int spin = 0; m_taken.load(std::memory_order_relaxed); ++spin) {
        if (spin < kSpins) {
          cpurelax();
        } else {
          sched_yield();
        }
      }
    }
  }
  void Unlock() RELEASE() { m_taken.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpins = 128;
  std::atomic<bool> m_taken{false};
};

// Holds a SpinLock for the lifetime of the guard.
class SCOPED_CAPABILITY SpinLockHold {
 public:
  explicit SpinLockHold(SpinLock& lock) ACQUIRE(lock) : m_lock(lock) { m_lock.Lock(); }
  ~SpinLockHold() RELEASE() { m_lock.Unlock(); }
  SpinLockHold(const SpinLockHold&) = delete;
  SpinLockHold& operator=(const SpinLockHold&) = delete;

 private:
  SpinLock& m_lock;
};

}  // namespace pt
