// The SystemMonitor watches the machine and the settings for the core: it owns the scheduler
// thread, reads and rewrites core.xml beside the executable, decides video throttling from the
// process's allocated bytes (with its 60 s hold-off on the monotonic clock), reports wall-clock
// jumps, and publishes the module status, settings and throttle documents. It reaches the
// plug-ins only through a MonitorPort.
//
// Threads: construction, SetSources, PublishModuleStatus, Start and Stop run on the thread that
// starts and stops the core; Cycles, on any thread. The scheduler's work (the private
// BeginScheduling, RunCycle and the steps below them) runs on the scheduler thread, its friend,
// or on a test's thread through SystemMonitorTestPeer while no scheduler runs.
#pragma once

#include <time.h>
#include <wx/filename.h>
#include <wx/string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "monitor/documents.h"
#include "monitor/machine.h"
#include "monitor/monitor_port.h"
#include "monitor/scheduler_thread.h"

// What the scheduler carries from one cycle to the next.
struct SchedulerCycle {
  uint64_t ceiling = 0;            // the process's memory ceiling
  bool throttlingEnabled = false;  // as the settings file says
  time_t previous = 0;             // the wall-clock time of the previous cycle; 0 before the first
};

// The settings file of the service started as `executable`: core.xml beside it (a link there is
// followed, and kept by the rewrite). As bytes.
std::string CoreSettingsPath(const wxFileName& executable);

class SystemMonitor {
 public:
  // REQUIRES: `executable` is absolute and normalised; `port` outlives the SystemMonitor.
  SystemMonitor(const wxFileName& executable, MonitorPort& port);
  // REQUIRES: Stop has been called if Start was.
  ~SystemMonitor();
  SystemMonitor(const SystemMonitor&) = delete;
  SystemMonitor& operator=(const SystemMonitor&) = delete;

  // What the monitor reads of the machine; tests replace it before Start.
  const MonitorSources& Sources() const { return m_sources; }
  void SetSources(const MonitorSources& sources) { m_sources = sources; }

  // Publishes the module status document: the core and every plug-in in table order, with what
  // its Load and Open returned and took. Returns the document as published.
  std::string PublishModuleStatus(const std::vector<ModuleEntry>& plugins);
  // Forgets any earlier throttling and starts the scheduler thread.
  void Start();
  // Stops the scheduler thread: it completes its cycle and ends. Harmless without Start.
  void Stop();

  // Has the scheduler read core.xml again at its next cycle, with the start's rules (a rejected
  // text kept beside, the file rewritten in normal form, the settings notice published), and
  // throttle or not as it now says. Any thread.
  void ReloadSettings() { m_settingsReload.store(true, std::memory_order_relaxed); }

  // Cycles the scheduler thread has completed since the start (BeginScheduling counts as one),
  // for a watchdog. Any thread.
  uint64_t Cycles() const { return m_cycles.load(std::memory_order_relaxed); }

 private:
  friend class SchedulerThread;
  friend class SystemMonitorTestPeer;

  // The scheduler's work. BeginScheduling, once: starts the initial Reads, works out the memory
  // ceiling, loads (rewrites and publishes) the settings. RunCycle, every ~100 ms: reports a
  // wall-clock jump of 2 s or more since the previous cycle as a text notice and, while
  // throttling is enabled, publishes the throttle notice in the first cycle and checks the
  // allocated bytes against the ceiling once per wall-clock second. CountCycle, after each.
  SchedulerCycle BeginScheduling();
  void RunCycle(SchedulerCycle& cycle);
  void CountCycle() { m_cycles.fetch_add(1, std::memory_order_relaxed); }

  // Notices to the plug-ins (sender TILO_CORE_SENDER_ID): a document printed on one line as an
  // event of `type` and class XML document, or a text (type 64, class text).
  void PostDocument(const TiXmlDocument& document, uint32_t type);
  void PostMessage(const wxString& text);

  // Reads core.xml beside the executable (throttling enabled unless it says "0"), rewrites it in
  // normal form and publishes it as the settings notice.
  bool LoadSettings();
  void SaveSettings(bool enabled);
  // One memory check's result at wall-clock time `now` and monotonic time `elapsed` (seconds).
  // Sets the throttling flag and announces the start of throttling at once and its end 60 s after
  // the last check that found memory over the ceiling. The 60 s are measured on the monotonic
  // clock, so a wall-clock step neither stretches nor cuts them; the notices carry wall-clock
  // times.
  void UpdateThrottle(bool over, time_t now, int64_t elapsed);
  void PublishThrottleNotice(time_t time);

  std::string SettingsPath() const;

  // Constant after construction.
  const wxFileName m_executable;
  MonitorPort& m_port;
  MonitorSources m_sources = MachineSources();
  std::unique_ptr<SchedulerThread> m_scheduler;
  // Scheduler thread only: whether memory was over the ceiling at the latest check, 0 or the
  // wall-clock time of the latest check over the ceiling, and the monotonic time of that check.
  bool m_throttling = false;
  time_t m_lowMemoryTime = 0;
  int64_t m_lowMemoryElapsed = 0;
  std::atomic<uint64_t> m_cycles{0};
  // Set by ReloadSettings, taken by the scheduler thread's next cycle.
  std::atomic<bool> m_settingsReload{false};
};
