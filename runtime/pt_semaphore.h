// Counting semaphores. `semaphore` waits without limit (POSIX unnamed semaphore, private to the
// process); `timedsem` adds a wait with a time-out in milliseconds, measured on the monotonic
// clock so that a step of the wall clock neither ends a wait early nor stretches it.
// Neither allocates in wait or post. Any thread may call wait and post; the object must outlive
// every waiter. A failure to create or use the underlying object ends the process (pt_fatal.h).
#pragma once

#include <semaphore.h>

#include "runtime/mutex.h"
#include "runtime/pt_basics.h"

namespace pt {

class semaphore : public unknown {
 public:
  explicit semaphore(int initialcount);
  ~semaphore() override;

  // Takes one unit, blocking without limit. An interruption by a signal waits again.
  void wait();
  // Adds one unit and wakes one waiter.
  void post();

 private:
  sem_t m_handle;
};

class timedsem : public unknown {
 public:
  explicit timedsem(int initialcount);
  ~timedsem() override;

  // Takes one unit, waiting at most `timeoutms` milliseconds (negative: without limit).
  // Returns true when a unit was taken, false when the time ran out. wait(0) never blocks.
  bool wait(int timeoutms) EXCLUDES(m_mutex);
  // Adds one unit and wakes one waiter.
  void post() EXCLUDES(m_mutex);

 private:
  // The lock and the condition wait sleeps on.
  Mutex m_mutex;
  CondVar m_posted{"Timed semaphore failed"};  // signalled by post

  // Guarded by m_mutex.
  int m_count GUARDED_BY(m_mutex);
};

}  // namespace pt
