// The service's keep-alive to a service manager's watchdog (systemd's WatchdogSec=): whether it
// asks for pings, and whether the service is alive enough to send them. The judge tells the
// service's own threads from the plug-ins' calls: the service is stuck when the scheduler thread
// completes no cycle for the limit, or when the delivery thread, in no plug-in call, delivers
// nothing for the limit while events wait. A plug-in's Write or IOCTL that runs past the limit is
// a slow call: the plug-in's problem, reported (log, /health, a metric) but no reason to restart
// the service and every other plug-in with it, unless the operator asks for that.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/core.h"

// The keep-alive interval the manager asks for, as sd_watchdog_enabled(3) reads it: WATCHDOG_USEC
// a positive number of microseconds, and WATCHDOG_PID, when set, this process's ID. Empty when no
// watchdog is asked for (or the variables are not understood).
std::optional<std::chrono::microseconds> WatchdogInterval(const char* usec, const char* pid,
                                                          long ownPid);

// Fed with looks at the Core's progress taken at regular times (a quarter of the interval), says
// whether the service is alive. One thread.
class LivenessJudge {
 public:
  using Clock = std::chrono::steady_clock;
  // A thread that has not moved on for `limit` is stuck.
  explicit LivenessJudge(Clock::duration limit) : m_limit(limit) {}

  struct Verdict {
    // What of the service itself is stuck, and since when, for the log; empty while it moves on.
    std::optional<std::string> stuck;
    // A plug-in call running past the limit: which plug-in, through which entry, since when.
    std::optional<std::string> slowCall;
    std::string slowPlugin;  // bytes, as the directory listing gave it
    bool slowViaIoctl = false;
    std::chrono::system_clock::time_point slowSince;
  };
  Verdict Judge(const Core::Progress& progress, Clock::time_point now,
                std::chrono::system_clock::time_point wallNow);

 private:
  // One watched thread: the counter value last seen to change, and when.
  struct Watched {
    bool seen = false;
    uint64_t value = 0;
    Clock::time_point since;
    std::chrono::system_clock::time_point wallSince;
    // True when `value` is new at this look (the thread moved on).
    bool Moved(uint64_t now, Clock::time_point at, std::chrono::system_clock::time_point wall);
  };

  const Clock::duration m_limit;
  Watched m_call;      // the delivery thread in a plug-in call: its call count
  Watched m_delivery;  // the delivery thread with events waiting, in no call: what it delivered
  Watched m_scheduler;
};
