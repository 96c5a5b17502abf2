// The Core's FIFO of events waiting for delivery. Each queued event owns its payload copy (the
// record's data pointer) until the delivery thread takes it out.
// Thread-safe: Push from any posting thread, Pop from the delivery thread, TakeAll at stop; the
// queue's lock is held only around the push or pop itself.
#pragma once

#include <deque>

#include "core/tilo_plugin.h"
#include "runtime/mutex.h"

class EventQueue {
 public:
  void Push(const CoreEvent& event) EXCLUDES(m_mutex);
  // Takes the front event; false when the queue is empty.
  bool Pop(CoreEvent* event) EXCLUDES(m_mutex);
  // Events waiting now.
  size_t Size() EXCLUDES(m_mutex);
  // Empties the queue and returns what it held, in queue order.
  std::deque<CoreEvent> TakeAll() EXCLUDES(m_mutex);

 private:
  pt::Mutex m_mutex;
  std::deque<CoreEvent> m_events GUARDED_BY(m_mutex);
};
