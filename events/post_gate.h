// Admission of posts into the Router. Open from the start of the Router until its stop closes it;
// a post enters before it touches anything of the Router and leaves when it is done. Closing waits
// until every post that got in has left, so that nothing a post uses is destroyed under it.
// Enter/Leave: any thread, without a locked instruction while the gate is open (each thread
// counts its entries and exits on a line of its own, see pt::ThreadSlot). Open/Close/
// WaitUntilEmpty: the thread that starts and stops the Router. The gate itself outlives every
// Enter and Leave call: a refused post and the last one to leave still touch it (the Router's stop
// order ensures that: a post runs on a thread that has ended, or has returned from the plug-in,
// before the plug-in is unloaded).
#pragma once

#include <stdint.h>

#include <atomic>

#include "runtime/mutex.h"
#include "runtime/thread_slot.h"

class PostGate {
 public:
  void Open() { m_open.store(true); }
  // False when the gate is closed: the post is refused and must not call Leave.
  bool Enter();
  void Leave();
  // Stops admitting; posts already inside go on. Follow with WaitUntilEmpty.
  void Close();
  // REQUIRES: Close was called, and whatever the posts inside wait for has been released.
  void WaitUntilEmpty() EXCLUDES(m_mutex);

 private:
  // Entries and exits of the posts of one thread slot: only the slot's owner writes them (the
  // last entry, for threads without a slot, is shared and changed by read-modify-write).
  struct alignas(64) Passes {
    std::atomic<uint64_t> entered{0};
    std::atomic<uint64_t> left{0};
  };
  // Posts inside now, as the closing thread sees it once the gate is closed.
  uint64_t Inside() const;
  void NotifyLeft() EXCLUDES(m_mutex);

  alignas(64) std::atomic<bool> m_open{false};
  Passes m_passes[pt::kThreadSlots + 1];

  // The closing thread's wait: a post that leaves a closed gate signals with m_mutex held, and
  // the waiter holds m_mutex from its count until it sleeps, so the signal cannot fall between.
  pt::Mutex m_mutex;
  pt::CondVar m_empty;
};
