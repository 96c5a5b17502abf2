// Admission of posts into the Core. Open from the start of the Core until its stop closes it;
// a post enters before it touches anything of the Core and leaves when it is done. Closing waits
// until every post that got in has left, so that nothing a post uses is destroyed under it.
// Enter/Leave: any thread, lock-free. Open/Close: the thread that starts and stops the Core.
#pragma once

#include <atomic>

class PostGate {
 public:
  void Open() { m_open.store(true); }
  // False when the gate is closed: the post is refused and must not call Leave.
  bool Enter() {
    m_inside.fetch_add(1);
    if (m_open.load()) {
      return true;
    }
    m_inside.fetch_sub(1);
    return false;
  }
  void Leave() { m_inside.fetch_sub(1); }
  // Stops admitting; posts already inside go on. Follow with WaitUntilEmpty.
  void Close() { m_open.store(false); }
  // REQUIRES: Close was called, and whatever the posts inside wait for has been released.
  void WaitUntilEmpty() const;

 private:
  std::atomic<bool> m_open{false};
  std::atomic<int> m_inside{0};
};
