// Counts the call threads (Read, load-time IOCTL) that are running inside one plug-in, so that
// the Core can wait for them before it unloads the plug-in's library.
// Begin: the thread that creates a call thread. End: the call thread, as the last thing it does
// with the plug-in. WaitIdle: the thread that stops the Core.
#pragma once

#include <condition_variable>
#include <mutex>

class CallCounter {
 public:
  void Begin();
  void End();
  // Blocks until no call thread of the plug-in runs.
  void WaitIdle();

 private:
  std::mutex m_mutex;
  std::condition_variable m_idle;
  int m_running = 0;  // guarded by m_mutex
};
