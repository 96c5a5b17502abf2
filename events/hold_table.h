// Who holds which payload buffer. A buffer lives while it has a holder: the Router while
// it delivers it, a plug-in while the Router calls it with the buffer, and afterwards a plug-in
// that answered `keep`. Holders are IDs; one buffer may have several, and one holder may hold a
// buffer more than once. Only buffers the Router handed out ever enter the table, so a release
// that names anything else finds nothing and frees nothing.
//
// Most deliveries are kept by nobody, so the delivery walk does not write the table for them:
// the hold of the plug-in being called is represented by the call itself (BeginCall/EndCall),
// and the table is written only when a plug-in keeps the buffer. A release that the called
// plug-in posts during its own call still takes its hold away, as if the hold had been written.
//
// Thread-safe: Add, Release and TakeAll from any thread, each under the table's own lock;
// BeginCall/EndCall from the delivery thread only.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <vector>

#include "runtime/asymmetric_barrier.h"
#include "runtime/mutex.h"

class HoldTable {
 public:
  // Adds a hold of `holder` on `buffer` (a further one if it holds it already). Null: nothing.
  void Add(void* buffer, uint32_t holder) EXCLUDES(m_mutex);
  // Removes every hold of `holder` on `buffer`. True when this removed at least one hold and none
  // is left: the caller then owns the buffer and frees it. A buffer the holder did not hold
  // (never held, already released, foreign) answers false. Null answers false.
  bool Release(void* buffer, uint32_t holder) EXCLUDES(m_mutex);
  // How many buffers each holder holds now, by holder ID (a buffer held twice counts once).
  std::map<uint32_t, size_t> BuffersByHolder() EXCLUDES(m_mutex);
  // Empties the table and returns every buffer that still had a holder, once each.
  std::vector<void*> TakeAll() EXCLUDES(m_mutex);
  // Removes every hold of `holder` (a plug-in that has gone) and returns the buffers left
  // without any holder, once each: the caller frees them.
  std::vector<void*> ReleaseHolder(uint32_t holder) EXCLUDES(m_mutex);

  // Delivery thread, around the call that hands `buffer` (not null) to `holder`. EndCall with
  // `keep` writes the holder's hold, and the hold of `deliverer` beside it when the buffer had
  // none yet, unless the holder released the buffer during the call. True when the buffer is in
  // the table afterwards (someone kept it). A call that nobody keeps, and that nobody released
  // anything during, costs a few plain stores and loads: no lock, no locked instruction.
  void BeginCall(void* buffer, uint32_t holder) {
    m_callHolder.store(holder, std::memory_order_release);
    m_callBuffer.store(buffer, std::memory_order_release);
  }
  bool EndCall(void* buffer, uint32_t holder, bool keep, uint32_t deliverer) EXCLUDES(m_mutex) {
    if (!keep) {
      m_callBuffer.store(nullptr, std::memory_order_relaxed);
      pt::LightBarrier();
      if (!m_releasedInCall.load(std::memory_order_relaxed)) {
        return false;  // nothing was written for this call; the caller knows whether others kept it
      }
    }
    return SettleCall(buffer, holder, keep, deliverer);
  }
  // The thread that calls this makes the calls from now on (BeginCall/EndCall): a release from
  // inside a call is then ordered by the call itself, and pays no barrier. Optional: without it
  // every release that finds no hold of its own pays the heavy side of the barrier.
  void MakeCallsOnThisThread();

 private:
  // EndCall of a call that was kept, or that a release may have concerned: under the lock.
  bool SettleCall(void* buffer, uint32_t holder, bool keep, uint32_t deliverer) EXCLUDES(m_mutex);

  pt::Mutex m_mutex;
  std::multimap<void*, uint32_t> m_holds GUARDED_BY(m_mutex);
  // The call in progress, written by the delivery thread, read by releases under the lock. On a
  // line of its own: the delivery thread writes it for every call.
  alignas(64) std::atomic<void*> m_callBuffer{nullptr};
  std::atomic<uint32_t> m_callHolder{0};
  // Set by every release that found no hold of its own (it may concern the call in progress);
  // EndCall then settles the call under the lock and clears it. The mark names the call's
  // buffer and holder when the release was the called plug-in's; written and cleared under the
  // lock only.
  std::atomic<bool> m_releasedInCall{false};
  void* m_releasedBuffer GUARDED_BY(m_mutex) = nullptr;
  uint32_t m_releasedHolder GUARDED_BY(m_mutex) = 0;
};
