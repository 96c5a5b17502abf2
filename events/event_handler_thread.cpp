#include "events/event_handler_thread.h"

#include "events/router.h"

void EventHandlerThread::run() {
  // A stop signals first and wakes second, so the last wake-up drains once more and ends.
  while (!is_signaled()) {
    m_router.WaitForWork(*this);
    m_router.DrainQueue(*this);
  }
  // The stop closed the queue before it signaled: this last drain delivers every event accepted
  // before the close, those whose posts were still under way included.
  m_router.DrainQueue(*this);
}
