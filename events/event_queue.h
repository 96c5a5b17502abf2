// The Router's FIFO of events waiting for delivery. Each queued event owns its payload copy (the
// record's data pointer) until the delivery thread takes it out.
// Thread-safe: Push from any posting thread, TakeAll from the delivery thread and at stop; the
// queue's lock (a spin lock: the push is a record copy) is held only around the push or the swap
// itself. The delivery thread takes the whole queue at once, so a burst of posts costs it one
// lock; HasEvents lets it look without the lock before it goes to sleep. The records sit side by
// side in a vector that the delivery thread swaps with its own emptied one: both keep their
// capacity, so once they have grown to the size of a burst a push allocates nothing, and the
// delivery thread reads the records in the order they lie in memory.
//
// The bytes the queue may hold are bounded: a poster reserves room for an event (its record and
// its payload copy) before it copies the payload, and the room is given back once the event has
// been delivered or freed (a ByteBound: the bound admits a post when the bytes queued and in
// delivery, its own included, stay within the limit).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "events/byte_bound.h"
#include "runtime/spin_lock.h"
#include "tiloserver/tilo_plugin.h"

class EventQueue {
 public:
  // The default bound: 256 MiB of records and payload copies. Far above what a queue holds while
  // delivery keeps up, and a small part of the memory ceiling of any machine the service runs on.
  static constexpr size_t kDefaultLimit = size_t{256} << 20;

  // What an event with `payloadBytes` of payload copy costs while it is queued or in delivery.
  static size_t Cost(uint32_t payloadBytes) { return sizeof(CoreEvent) + payloadBytes; }

  // Reserves room for `bytes`. False, with nothing reserved, when that would take the bytes over
  // the limit (with `always`, reserves anyway: the core's own notices, few and small), and once
  // the queue is closed.
  bool Reserve(size_t bytes, bool always) { return m_bound.Reserve(bytes, always); }
  // The stop's cut: from now on no event is queued (Reserve answers false, Closed true). An
  // event whose room was reserved before is still queued, or its room given back; once Bytes
  // answers 0 after the close, every event queued has been taken out and none will come.
  void Close() { m_bound.Close(); }
  void Reopen() { m_bound.Reopen(); }
  bool Closed() const { return m_bound.Closed(); }
  // Closed, and every event whose room was reserved before the close delivered or given up.
  bool ClosedAndEmpty() const { return m_bound.ClosedAndEmpty(); }
  // Gives back room reserved for an event that was refused after all, delivered or freed.
  void Unreserve(size_t bytes) { m_bound.Unreserve(bytes); }
  // Bytes reserved now: queued, in delivery, and posts under way.
  size_t Bytes() const { return m_bound.Bytes(); }
  size_t Limit() const { return m_bound.Limit(); }
  // Tests only: another bound.
  void SetLimitForTest(size_t bytes) { m_bound.SetLimitForTest(bytes); }

  // Queues `posted` as the queue's own record: with the payload copy `data` (`dataSize` bytes;
  // null and 0 for none) in place of the poster's, and the post's latency stamp (see
  // latency_histogram.h). The record is copied once, into its place in the queue.
  void Push(const CoreEvent& posted, const void* data, uint32_t dataSize, uint64_t postStamp)
      EXCLUDES(m_lock);
  // Moves every queued event, in queue order, into the empty `events` (whose capacity the queue
  // keeps); false when there was none.
  bool TakeAll(std::vector<CoreEvent>* events) EXCLUDES(m_lock);
  // Without the lock: whether events are waiting (exact as of the latest push or take). Written
  // with plain stores under the lock: a caller that needs it ordered against a flag of its own
  // puts a barrier between (see Router::Queue and Router::SleepUntilWork).
  bool HasEvents() const { return m_hasEvents.load(std::memory_order_relaxed); }

 private:
  // Each group on cache lines of its own: the lock and what it guards change with every push;
  // the reservations with every post and every delivered batch; the limit hardly ever.
  alignas(64) pt::SpinLock m_lock;
  std::vector<CoreEvent> m_events GUARDED_BY(m_lock);
  // Written under the lock; read without it by the waiting delivery thread: on a line of its own.
  alignas(64) std::atomic<bool> m_hasEvents{false};
  ByteBound m_bound{kDefaultLimit};
};
