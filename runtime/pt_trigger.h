// An event object: a state (set or clear) that threads wait for. With `autoreset`, post wakes one
// waiter and the state clears again when that waiter returns, so several posts before a wait
// release one wait only; without it, post wakes every waiter and the state stays set until reset.
// The core's delivery thread waits on one with autoreset; posters on any thread post it.
// Not copyable; the object must outlive every waiter.
#pragma once

#include <pthread.h>

namespace pt {

class trigger {
 public:
  trigger(bool autoreset, bool initialstate);
  ~trigger();
  trigger(const trigger&) = delete;
  trigger& operator=(const trigger&) = delete;

  // Blocks until the state is set; clears it again when autoreset.
  void wait();
  // Sets the state and wakes one waiter (autoreset) or all of them.
  void post();
  // Clears the state.
  void reset();

 private:
  pthread_mutex_t m_mutex;
  pthread_cond_t m_cond;
  int m_state;  // guarded by m_mutex: 0 clear, 1 set
  const bool m_autoreset;
};

}  // namespace pt
