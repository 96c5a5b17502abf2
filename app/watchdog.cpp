/*
 * Sends the service manager's keep-alive pings from one thread that wakes every quarter of the
 * manager's interval, asks a LivenessJudge for a verdict on the Core's progress, and pings only
 * while that verdict is clean. Construction reads the environment and starts the thread only when
 * an interval is given; destruction sets m_stop under m_mutex, wakes and joins the thread, then
 * clears any slow call still noted in the Core. ReportSlowCall runs on that thread each round and
 * logs and notes only changes of the slow plug-in, so one call gives one pair of lines.
 */
#include "app/watchdog.h"

#include <stdlib.h>
#include <unistd.h>
#include <wx/log.h>

#include <string>

#include "app/liveness.h"
#include "app/service_manager.h"
#include "core/core.h"
#include "runtime/thread_log.h"

namespace {

// Whether the operator asked for a restart on a plug-in call that does not return.
bool RestartOnSlowCall() {
  // Only the exact value "restart" counts; any other value, or none, keeps the pings going past a
  // slow plug-in call.
  const char* value = getenv("TILOSERVER_WATCHDOG_STUCK_PLUGIN");
  return value != nullptr && std::string(value) == "restart";
}

}  // namespace

Watchdog::Watchdog(Core& core) : m_core(core), m_restartOnSlowCall(RestartOnSlowCall()) {
  std::optional<std::chrono::microseconds> interval =
      WatchdogInterval(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), getpid());
  if (interval) {
    // The interval is in microseconds, so a quarter in milliseconds is count / 4000 and a half is
    // count / 2000: WATCHDOG_USEC=20000000 gives pings every 5000 ms and slow calls past 10000 ms.
    wxLogMessage(
        "watchdog: keep-alive pings every %lld ms while the service's own threads move "
        "on; a plug-in call running past %lld ms is reported%s",
        static_cast<long long>(interval->count() / 4000),
        static_cast<long long>(interval->count() / 2000),
        m_restartOnSlowCall ? " and stops them (TILOSERVER_WATCHDOG_STUCK_PLUGIN=restart)"
                            : ", and the pings go on");
    // Without an interval the thread is never started, and the destructor then skips the join.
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
  // Read after the join, so the thread no longer touches m_slowPlugin; an empty plugin name clears
  // the degraded mark in the Core.
  if (!m_slowPlugin.empty()) {
    m_core.NoteSlowCall("", false, {});
  }
}

void Watchdog::Run(std::chrono::microseconds interval) {
  // Looks every quarter of the interval and calls a thread stuck after half of it: a stuck
  // service never pings again within the interval, and the manager restarts it.
  LivenessJudge judge(interval / 2);
  const std::chrono::microseconds period = interval / 4;
  bool alive = true;
  std::unique_lock<std::mutex> lock(m_mutex);
  // The lock is held through each round and released only inside wait_for, so the destructor's
  // m_stop is seen at the next check.
  while (!m_stop) {
    LivenessJudge::Verdict verdict = judge.Judge(
        m_core.ReadProgress(), std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    ReportSlowCall(verdict);
    // A stuck scheduler or delivery thread always stops the pings; a slow plug-in call does so
    // only when the operator chose restart.
    std::optional<std::string> problem = verdict.stuck;
    if (!problem && m_restartOnSlowCall) {
      problem = verdict.slowCall;
    }
    if (!problem) {
      NotifyServiceManagerAtOnce("WATCHDOG=1");
      // alive holds the previous round's verdict, so the error and the recovery line are each
      // logged once per change, not every round.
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

void Watchdog::ReportSlowCall(const LivenessJudge::Verdict& verdict) {
  // An empty name stands for no slow call, so a call that ends compares unequal to the noted
  // plugin and is reported as returned.
  const std::string plugin = verdict.slowCall ? verdict.slowPlugin : std::string();
  if (plugin == m_slowPlugin) {
    return;
  }
  if (!m_slowPlugin.empty()) {
    LogAnyThread(wxLOG_Warning, wxString::FromUTF8("watchdog: plugin " + m_slowPlugin +
                                                   " returned from its slow call"));
  }
  if (verdict.slowCall && !m_restartOnSlowCall) {
    LogAnyThread(wxLOG_Error,
                 wxString::FromUTF8("watchdog: " + *verdict.slowCall +
                                    "; the plug-in shows degraded until it returns, and the "
                                    "keep-alive pings go on"));
  }
  m_slowPlugin = plugin;
  // Also called with an empty name when a slow call ends, which clears it in the Core.
  m_core.NoteSlowCall(plugin, verdict.slowViaIoctl, verdict.slowSince);
}
