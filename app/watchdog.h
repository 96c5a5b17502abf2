// The keep-alive pings to the service manager's watchdog ("WATCHDOG=1" on NOTIFY_SOCKET), sent
// from a thread of their own every quarter of the interval the manager asked for, and only while
// the Core is alive (see LivenessJudge): a receiver call stuck for half the interval stops them,
// with an error line naming the plug-in, so that the manager restarts the service once a whole
// interval has passed without a ping. Made after the start has been reported and destroyed
// before the stop begins; without WATCHDOG_USEC nothing runs.
// Main thread (construction and destruction).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class Core;

class Watchdog {
 public:
  // Starts pinging when the environment asks for it.
  explicit Watchdog(const Core& core);
  // Ends the pings at once.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Run(std::chrono::microseconds interval);

  const Core& m_core;
  std::mutex m_mutex;
  std::condition_variable m_stopped;
  bool m_stop = false;  // guarded by m_mutex
  std::thread m_thread;
};
