#include "events/event_queue.h"

#include "events/latency_histogram.h"

void EventQueue::Push(const CoreEvent& posted, const void* data, uint32_t dataSize,
                      uint64_t postStamp) {
  pt::SpinLockHold lock(m_lock);
  m_events.push_back(posted);
  CoreEvent& queued = m_events.back();
  queued.fields.data = data;
  queued.fields.dataSize = dataSize;
  latency::SetPostStamp(queued, postStamp);
  // Written only when it changes: the delivery thread reads it while it waits, and a store to a
  // line it holds would take the line from it at every post of a burst.
  if (!m_hasEvents.load(std::memory_order_relaxed)) {
    m_hasEvents.store(true, std::memory_order_relaxed);
  }
}

bool EventQueue::TakeAll(std::vector<CoreEvent>* events) {
  // The delivery thread asks again after every batch until the queue is empty: an empty queue
  // is answered without the lock, which the posts need.
  if (!m_hasEvents.load(std::memory_order_relaxed)) {
    return false;
  }
  pt::SpinLockHold lock(m_lock);
  events->swap(m_events);
  m_hasEvents.store(false, std::memory_order_relaxed);
  return !events->empty();
}
