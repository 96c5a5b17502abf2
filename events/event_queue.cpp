#include "events/event_queue.h"

void EventQueue::Push(const CoreEvent& event) {
  pt::MutexLock lock(m_mutex);
  m_events.push_back(event);
}

bool EventQueue::Pop(CoreEvent* event) {
  pt::MutexLock lock(m_mutex);
  if (m_events.empty()) {
    return false;
  }
  *event = m_events.front();
  m_events.pop_front();
  return true;
}

size_t EventQueue::Size() {
  pt::MutexLock lock(m_mutex);
  return m_events.size();
}

std::deque<CoreEvent> EventQueue::TakeAll() {
  pt::MutexLock lock(m_mutex);
  std::deque<CoreEvent> events;
  events.swap(m_events);
  return events;
}
