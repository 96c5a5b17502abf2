// The keep-alive pings to the service manager's watchdog ("WATCHDOG=1" on NOTIFY_SOCKET), sent
// from a thread of their own every quarter of the interval the manager asked for, and only while
// the service itself is alive (see LivenessJudge): its scheduler stuck for half the interval, or
// its delivery thread stuck outside any plug-in call, stops them with an error line, so that the
// manager restarts the service once a whole interval has passed without a ping. A plug-in's Write
// or IOCTL running past half the interval is the plug-in's problem: an error line names it, the
// Core shows it degraded (/health, /status, a metric) until it returns, and the pings go on —
// unless the operator set TILOSERVER_WATCHDOG_STUCK_PLUGIN=restart (in /etc/default/tiloserver),
// when such a call stops them as well. Made after the start has been reported and destroyed
// before the stop begins; without WATCHDOG_USEC nothing runs.
// Main thread (construction and destruction).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/liveness.h"

class Core;

class Watchdog {
 public:
  // Starts pinging when the environment asks for it.
  explicit Watchdog(Core& core);
  // Ends the pings at once.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Run(std::chrono::microseconds interval);
  // Logs and notes in the Core a slow plug-in call that began or ended since the last look.
  void ReportSlowCall(const LivenessJudge::Verdict& verdict);

  Core& m_core;
  // TILOSERVER_WATCHDOG_STUCK_PLUGIN=restart: a slow plug-in call stops the pings too.
  const bool m_restartOnSlowCall;
  // The watchdog thread's: the slow call reported and not yet ended (plug-in name, empty: none).
  std::string m_slowPlugin;
  std::mutex m_mutex;
  std::condition_variable m_stopped;
  bool m_stop = false;  // guarded by m_mutex
  std::thread m_thread;
};
