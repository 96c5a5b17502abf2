// The service's keep-alive to a service manager's watchdog (systemd's WatchdogSec=): whether it
// asks for pings, and whether the service is alive enough to send them. Alive means that the
// delivery thread and the scheduler thread make progress: the delivery thread is in no receiver
// call, or in a call that began less than the limit ago; the scheduler completed a cycle less
// than the limit ago. A plug-in whose Write or IOCTL does not return stops the pings, and the
// manager restarts the service; the judge says which plug-in it was and since when.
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

  // Empty while alive; otherwise what is stuck, in which plug-in and since when, for the log.
  std::optional<std::string> Judge(const Core::Progress& progress, Clock::time_point now,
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
  Watched m_delivery;
  Watched m_scheduler;
};
