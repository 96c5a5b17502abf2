#include "app/watchdog.h"

#include <stdlib.h>
#include <unistd.h>
#include <wx/log.h>

#include <string>

#include "app/liveness.h"
#include "app/service_manager.h"
#include "core/core.h"
#include "runtime/thread_log.h"

Watchdog::Watchdog(const Core& core) : m_core(core) {
  std::optional<std::chrono::microseconds> interval =
      WatchdogInterval(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), getpid());
  if (interval) {
    wxLogMessage(
        "watchdog: keep-alive pings every %lld ms while delivery and the scheduler move on",
        static_cast<long long>(interval->count() / 4000));
    m_thread = std::thread([this, interval] { Run(*interval); });
  }
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_stopped.notify_all();
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

void Watchdog::Run(std::chrono::microseconds interval) {
  // Looks every quarter of the interval and calls a thread stuck after half of it: a call that
  // lasts less than half the interval never delays a ping, and one that lasts a whole interval
  // or more leaves the manager without a ping for at least the interval.
  LivenessJudge judge(interval / 2);
  const std::chrono::microseconds period = interval / 4;
  bool alive = true;
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop) {
    std::optional<std::string> problem = judge.Judge(
        m_core.ReadProgress(), std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    if (!problem) {
      NotifyServiceManagerAtOnce("WATCHDOG=1");
      if (!alive) {
        LogAnyThread(wxLOG_Warning,
                     "watchdog: the service moves on again; keep-alive pings resume");
      }
    } else if (alive) {
      LogAnyThread(wxLOG_Error,
                   wxString::FromUTF8("watchdog: " + *problem +
                                      "; keep-alive pings stop, and the service manager restarts "
                                      "the service unless it moves on"));
    }
    alive = !problem;
    m_stopped.wait_for(lock, period, [this] { return m_stop; });
  }
}
