// The delivery thread's wake-up: a state that is set by Post and consumed by Wait, on one futex
// word. Several posts before a wait release one wait only. A post while nobody sleeps is one
// atomic exchange and no system call; a post that finds the waiter asleep wakes it with one
// FUTEX_WAKE, and the woken thread takes no lock on its way out.
// Post: any thread. Wait: one thread at a time (the delivery thread).
#pragma once

#include <atomic>

class DeliveryWakeup {
 public:
  // Sets the state and wakes the waiter if it sleeps.
  void Post();
  // Returns once the state is set, and clears it.
  void Wait();

 private:
  enum : int { kClear = 0, kSet = 1, kSleeping = 2 };
  std::atomic<int> m_state{kClear};
};
