// An event object: a state (set or clear) that threads wait for. With `autoreset`, post wakes one
// waiter and the state clears again when that waiter returns, so several posts before a wait
// release one wait only; without it, post wakes every waiter and the state stays set until reset.
// (The delivery thread sleeps on a wake-up of its own, events/delivery_wakeup.h, made for its one
// waiter; this general object is kept for waits that need several waiters or a manual reset.)
// Not copyable; the object must outlive every waiter.
#pragma once

#include "runtime/mutex.h"

namespace pt {

class trigger {
 public:
  trigger(bool autoreset, bool initialstate);
  ~trigger();
  trigger(const trigger&) = delete;
  trigger& operator=(const trigger&) = delete;

  // Blocks until the state is set; clears it again when autoreset.
  void wait() EXCLUDES(m_mutex);
  // Sets the state and wakes one waiter (autoreset) or all of them.
  void post() EXCLUDES(m_mutex);
  // Clears the state.
  void reset() EXCLUDES(m_mutex);

 private:
  // Constant after construction.
  const bool m_autoreset;

  // The lock and the condition wait sleeps on.
  Mutex m_mutex;
  CondVar m_set{"Trigger failed"};  // signalled by post

  // Guarded by m_mutex.
  bool m_state GUARDED_BY(m_mutex);
};

}  // namespace pt
