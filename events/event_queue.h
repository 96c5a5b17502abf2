// The Core's FIFO of events waiting for delivery. Each queued event is one entry: its record,
// whose data pointer is its payload copy, and the link to the next entry. An entry with a payload
// lives in the room that payload::Copy leaves in front of the copy, so a queued event is one
// allocation and the entry goes when its payload is freed; an entry without a payload is a block
// of its own, freed by FreeEntry once the event has been delivered or dropped.
// Thread-safe and lock-free: Push from any posting thread, TakeAll from the delivery thread and at
// stop. Posters push onto a linked stack with one compare-and-swap; the delivery thread takes the
// whole stack with one exchange and turns it round, so the events come out in the order their
// pushes took effect (the order a lock would have given) and a burst of posts costs it one
// exchange. HasEvents lets it look before it goes to sleep.
//
// The bytes the queue may hold are bounded: a poster reserves room for an event (its record and
// its payload copy) before it copies the payload, and the room is given back once the event has
// been delivered or freed. Reservations are one relaxed counter, no lock: the bound admits a post
// when the bytes queued and in delivery, its own included, stay within the limit.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "tiloserver/tilo_plugin.h"

struct QueuedEvent {
  // In the queue, the entry pushed before this one; once taken, the entry that follows it.
  QueuedEvent* next;
  CoreEvent event;
};

class EventQueue {
 public:
  // The default bound: 256 MiB of records and payload copies. Far above what a queue holds while
  // delivery keeps up, and a small part of the memory ceiling of any machine the service runs on.
  static constexpr size_t kDefaultLimit = size_t{256} << 20;

  // What an event with `payloadBytes` of payload copy costs while it is queued or in delivery.
  static size_t Cost(uint32_t payloadBytes) { return sizeof(CoreEvent) + payloadBytes; }

  // The entry for `event`, whose data pointer is null or a copy from payload::Copy: in the room
  // in front of the copy, or a block of its own without one (null when memory is short).
  static QueuedEvent* MakeEntry(const CoreEvent& event);
  // Frees an entry that is a block of its own; an entry in front of a payload copy goes with the
  // copy, and this does nothing for it.
  static void FreeEntry(QueuedEvent* entry);

  // Reserves room for `bytes`. False, with nothing reserved, when that would take the bytes over
  // the limit; with `always`, reserves anyway (the core's own notices, few and small).
  bool Reserve(size_t bytes, bool always) {
    size_t before = m_bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (always || before + bytes <= m_limit.load(std::memory_order_relaxed)) {
      return true;
    }
    m_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  // Gives back room reserved for an event that was refused after all, delivered or freed.
  void Unreserve(size_t bytes) { m_bytes.fetch_sub(bytes, std::memory_order_relaxed); }
  // Bytes reserved now: queued, in delivery, and posts under way.
  size_t Bytes() const { return m_bytes.load(std::memory_order_relaxed); }
  size_t Limit() const { return m_limit.load(std::memory_order_relaxed); }
  // Tests only: another bound.
  void SetLimitForTest(size_t bytes) { m_limit.store(bytes, std::memory_order_relaxed); }

  // Appends `entry`; the queue owns it until TakeAll hands it out. Sequentially consistent, like
  // HasEvents: a poster that then finds the delivery thread idle wakes it, and a delivery thread
  // that said it is idle and then looks finds every push made before the poster's look.
  void Push(QueuedEvent* entry) {
    QueuedEvent* head = m_head.load(std::memory_order_relaxed);
    do {
      entry->next = head;
    } while (!m_head.compare_exchange_weak(head, entry, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
  }
  // Takes every queued entry: the first in queue order, linked to the rest; null when there was
  // none.
  QueuedEvent* TakeAll();
  // Whether entries are waiting.
  bool HasEvents() const { return m_head.load() != nullptr; }

 private:
  // The latest push, linked to the ones before it. Apart from the counters: posters and the
  // delivery thread both write it.
  alignas(64) std::atomic<QueuedEvent*> m_head{nullptr};
  alignas(64) std::atomic<size_t> m_bytes{0};
  alignas(64) std::atomic<size_t> m_limit{kDefaultLimit};
};
