#include "events/event_handler_thread.h"

#include "core/core.h"

void EventHandlerThread::run() {
  // A stop signals first and wakes second, so the last wake-up drains once more and ends.
  while (!is_signaled()) {
    m_core.WaitForWork(*this);
    m_core.DrainQueue(*this);
  }
}
