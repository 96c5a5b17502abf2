#include "events/event_queue.h"

void EventQueue::Push(const CoreEvent& event) {
  pt::SpinLockHold lock(m_lock);
  m_events.push_back(event);
  m_hasEvents.store(true, std::memory_order_relaxed);
}

bool EventQueue::TakeAll(std::vector<CoreEvent>* events) {
  pt::SpinLockHold lock(m_lock);
  events->swap(m_events);
  m_hasEvents.store(false, std::memory_order_relaxed);
  return !events->empty();
}
