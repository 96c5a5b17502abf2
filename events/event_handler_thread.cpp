#include "events/event_handler_thread.h"

#include "events/router.h"

void EventHandlerThread::run() {
  // A stop signals first and wakes second, so the last wake-up drains once more and ends.
  while (!is_signaled()) {
    m_router.WaitForWork(*this);
    m_router.DrainQueue(*this);
  }
}
