#include "events/event_queue.h"

#include <new>

#include "events/payload_memory.h"

static_assert(sizeof(QueuedEvent) <= payload::kRoom, "an entry fits in front of a payload copy");

QueuedEvent* EventQueue::MakeEntry(const CoreEvent& event) {
  QueuedEvent* entry;
  if (event.fields.data != nullptr) {
    entry = static_cast<QueuedEvent*>(payload::RoomOf(const_cast<void*>(event.fields.data)));
  } else {
    entry = static_cast<QueuedEvent*>(::operator new(sizeof(QueuedEvent), std::nothrow));
    if (entry == nullptr) {
      return nullptr;
    }
  }
  entry->next = nullptr;
  entry->event = event;
  return entry;
}

void EventQueue::FreeEntry(QueuedEvent* entry) {
  if (entry != nullptr && entry->event.fields.data == nullptr) {
    ::operator delete(entry);
  }
}

QueuedEvent* EventQueue::TakeAll() {
  // The stack holds the latest push first: turned round, the earliest comes first.
  QueuedEvent* entry = m_head.exchange(nullptr, std::memory_order_acquire);
  QueuedEvent* first = nullptr;
  while (entry != nullptr) {
    QueuedEvent* earlier = entry->next;
    entry->next = first;
    first = entry;
    entry = earlier;
  }
  return first;
}
