// The Core's FIFO of events waiting for delivery. Each queued event owns its payload copy (the
// record's data pointer) until the delivery thread takes it out.
// Thread-safe: Push from any posting thread, TakeAll from the delivery thread and at stop; the
// queue's lock is held only around the push or the swap itself. The delivery thread takes the
// whole queue at once, so a burst of posts costs it one lock; HasEvents lets it look without
// the lock before it goes to sleep.
#pragma once

#include <atomic>
#include <deque>

#include "core/tilo_plugin.h"
#include "runtime/mutex.h"

class EventQueue {
 public:
  void Push(const CoreEvent& event) EXCLUDES(m_mutex);
  // Moves every queued event, in queue order, into the empty `events`; false when there was none.
  bool TakeAll(std::deque<CoreEvent>* events) EXCLUDES(m_mutex);
  // Without the lock: whether events are waiting (exact as of the latest push or take).
  bool HasEvents() const { return m_hasEvents.load(); }

 private:
  pt::Mutex m_mutex;
  std::deque<CoreEvent> m_events GUARDED_BY(m_mutex);
  std::atomic<bool> m_hasEvents{false};  // written under the lock
};
