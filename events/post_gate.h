// Admission of posts into the Core. Open from the start of the Core until its stop closes it;
// a post enters before it touches anything of the Core and leaves when it is done. Closing waits
// until every post that got in has left, so that nothing a post uses is destroyed under it.
// Enter/Leave: any thread, lock-free while the gate is open. Open/Close/WaitUntilEmpty: the
// thread that starts and stops the Core. The gate itself outlives every Enter and Leave call: a
// refused post and the last one to leave still touch it (the Core's stop order ensures that: a
// post runs on a thread that has ended, or has returned from the plug-in, before the plug-in is
// unloaded).
#pragma once

#include <atomic>

#include "runtime/mutex.h"

class PostGate {
 public:
  void Open() { m_state.fetch_or(kOpen); }
  // False when the gate is closed: the post is refused and must not call Leave.
  bool Enter() {
    if ((m_state.fetch_add(kOnePost) & kOpen) != 0) {
      return true;
    }
    Leave();
    return false;
  }
  void Leave() {
    // One read-modify-write answers both "was I the last one inside?" and "is the gate closed?",
    // so only the post that empties a closed gate takes the lock.
    if (m_state.fetch_sub(kOnePost) == kOnePost) {
      NotifyEmpty();
    }
  }
  // Stops admitting; posts already inside go on. Follow with WaitUntilEmpty.
  void Close() { m_state.fetch_and(~kOpen); }
  // REQUIRES: Close was called, and whatever the posts inside wait for has been released.
  void WaitUntilEmpty() EXCLUDES(m_mutex);

 private:
  static constexpr unsigned kOpen = 1;     // bit 0: the gate admits posts
  static constexpr unsigned kOnePost = 2;  // the other bits: how many posts are inside
  void NotifyEmpty() EXCLUDES(m_mutex);

  // Any thread: changed only by read-modify-write, so every change sees the one before it. On a
  // line of its own: every post changes it twice.
  alignas(64) std::atomic<unsigned> m_state{0};

  // The closing thread's wait. The waiter holds m_mutex from its look at m_state until it
  // sleeps, and the post that empties the gate signals with m_mutex held, so the signal cannot
  // fall between the two.
  pt::Mutex m_mutex;
  pt::CondVar m_empty;
};
