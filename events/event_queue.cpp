#include "events/event_queue.h"

void EventQueue::Push(const CoreEvent& event) {
  pt::MutexLock lock(m_mutex);
  m_events.push_back(event);
  m_hasEvents.store(true, std::memory_order_relaxed);
}

bool EventQueue::TakeAll(std::vector<CoreEvent>* events) {
  pt::MutexLock lock(m_mutex);
  events->swap(m_events);
  m_hasEvents.store(false, std::memory_order_relaxed);
  return !events->empty();
}
