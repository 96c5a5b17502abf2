#include "events/event_queue.h"

bool EventQueue::Push(const CoreEvent& event) {
  pt::MutexLock lock(m_mutex);
  bool wasEmpty = m_events.empty();
  m_events.push_back(event);
  m_hasEvents.store(true);
  return wasEmpty;
}

bool EventQueue::TakeAll(std::deque<CoreEvent>* events) {
  pt::MutexLock lock(m_mutex);
  events->swap(m_events);
  m_hasEvents.store(false);
  return !events->empty();
}
