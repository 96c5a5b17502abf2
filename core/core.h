// The Core is the one plug-in host object of the process. The application constructs it with the
// executable's absolute path, calls Start when it begins to run, Stop when it is told to end, and
// destroys it at exit. The Core owns the plug-in table and runs the plug-in lifecycle (load, open,
// close, unload) in the start and stop order; it owns the Router, which moves the events between
// the plug-ins, and the SystemMonitor, which watches the machine and the settings.
//
// Threads: construction, Start, Stop and destruction run on the application's main thread, each
// at most once and in that order; Start may be skipped (the launching parent of daemon mode
// destroys a Core it never started), and Stop accepts a Core whose Start was skipped. Plug-in
// entries Load, Open, Close and Unload are called on that thread. The plug-in callback reaches
// the Core's Router from any thread while posts are accepted: from the first Load until the last
// Close has returned.
#pragma once

#include <stddef.h>
#include <wx/filename.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <memory>

#include "core/metrics_report.h"
#include "core/status_report.h"
#include "runtime/mutex.h"

// The parts the Core owns; their headers stay out of the files that only run a Core.
class PluginTable;
class Router;
class RouterPort;
class RouteTable;
class SystemMonitor;
class TapHub;
struct HostPlugin;
struct ModuleEntry;
struct PluginRow;

class Core {
 public:
  // REQUIRES: `executable` is absolute and normalised. Makes this Core's Router the target of the
  // plug-in callback.
  explicit Core(const wxFileName& executable);
  // REQUIRES: Stop has been called if Start was. Clears the callback target if it is this Core's.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Loads the plug-ins beside the executable, opens them, publishes the module status, and
  // starts delivery and the system monitor. Runs with whatever plug-ins did load (possibly none).
  // Logs, at info level, each plug-in's Open (its code and time; a warning for a non-zero code).
  void Start();
  // Logs, at info level, "N plug-ins loaded, M opened" (M: Open returned 0 or is not exported).
  // The run modes call it once the start is complete, before they report the start.
  void LogStartSummary() const;
  // Stops the system monitor and delivery (every event answered 0 is delivered first; posts that
  // would queue an event are refused from then on), closes every plug-in, stops accepting posts,
  // waits for the call threads still running inside plug-ins, unloads every plug-in in the close
  // order, and frees every buffer still held. Logs the stop's account at the end: posts refused
  // once delivery had ended, and events freed undelivered (0, unless delivery never ran). Ends in
  // bounded time whenever the plug-ins' entries return.
  void Stop();

  // Changes the plug-in table to match the plug-in directory, row by row, while the other
  // plug-ins run on: a file no longer there is closed and unloaded (by the stop's rules for one
  // plug-in), a new one loaded and opened (by the start's), and one whose file or settings file
  // changed is replaced (old Close and Unload, new Load and Open) once its new file passes the
  // configuration check's tests; one that does not keeps the old one running. The module status
  // is published again, and core.xml read again (by the scheduler's next cycle). Logs one
  // summary line. REQUIRES: started, not stopped; the thread that
  // starts and stops the Core.
  void Reload();
  // Reloads done so far. Any thread.
  uint64_t Reloads() const { return m_reloads.load(std::memory_order_relaxed); }

  // Where the Core is in its life, for an operator (see CorePhase). Any thread.
  using Phase = CorePhase;
  Phase CurrentPhase() const { return m_phase.load(); }
  // What the core counts, read now. Any thread while the Core exists.
  CoreMetrics ReadMetrics();
  // The module status document as the start published it (one line of XML); empty before that.
  // Any thread while the Core exists.
  std::string StatusDocument() const EXCLUDES(m_statusMutex);
  // Every plug-in file the start found, loaded or not, with what each reports of its health now;
  // the plug-in list is empty until the start has opened the plug-ins. Any thread while the Core
  // exists.
  CoreStatus ReadStatus() const EXCLUDES(m_statusMutex);
  // Where the delivery and scheduler threads are, for a watchdog: counters that move while they
  // make progress, and the plug-in the delivery thread is calling now. Any thread while the
  // Core exists; the plug-in is named only while the Core runs.
  struct Progress {
    bool running = false;  // between the end of Start and the beginning of Stop
    uint64_t deliveryCalls = 0;
    bool inCall = false;
    bool viaIoctl = false;
    std::string plugin;          // bytes, as the directory listing gave it; while inCall
    uint64_t delivered = 0;      // events whose delivery has ended
    bool eventsWaiting = false;  // events queued or in delivery
    uint64_t schedulerCycles = 0;
  };
  Progress ReadProgress() const;
  // A watchdog's finding: the plug-in (bytes) whose Write or IOCTL has been running past its
  // limit since `since`, or, with an empty name, none any more. /health and /status show that
  // plug-in degraded, and the metrics say so, until it is cleared. Any thread.
  void NoteSlowCall(const std::string& plugin, bool viaIoctl,
                    std::chrono::system_clock::time_point since) EXCLUDES(m_statusMutex);
  // The taps on the events being delivered. Any thread while the Core exists.
  TapHub& Taps();

 private:
  friend class CoreTestPeer;

  // Start steps: the plug-ins in the directory "plugins" beside the executable, in table order
  // (the front plug-in first), then each one's Open.
  void LoadPlugins();
  // Loads one plug-in file and adds its row to the table; null when refused (noted). `ids` are
  // the IDs loaded so far; the new one joins them.
  PluginRow* LoadPlugin(const wxString& directory, const wxString& fileName,
                        std::vector<uint32_t>& ids);
  // Starts the load-time IOCTL of a plug-in just loaded, when it asks for one.
  void StartLoadIoctl(PluginRow& plugin);
  void OpenPlugins();
  void OpenPlugin(PluginRow& plugin);
  // Makes the status an operator reads from the table and the files refused. Start, after Open.
  void NoteStatus() EXCLUDES(m_statusMutex);
  // What the module status document lists of the plug-ins, in table order.
  std::vector<ModuleEntry> ModuleList() const;
  // Notes a plug-in file the start found and did not load. Start's thread.
  void NoteRefused(const wxString& fileName, const wxString& reason);
  // Stop steps: Close in the close order, then, once each plug-in's call threads have ended, its
  // Unload and the library.
  void ClosePlugins();
  void ClosePlugin(PluginRow& plugin);
  // The stop's last line: what was refused and what was freed undelivered.
  void LogStopAccount();
  void UnloadPlugins();
  void UnloadPlugin(PluginRow& plugin);
  // Reload steps: takes one plug-in out (retired, closed, unloaded, its kept buffers freed), and
  // tells whether a changed file would load, as the configuration check tells it (empty: yes).
  void TakeOut(PluginRow& plugin);
  std::string ReplacementProblem(const wxString& path) const;

  // Constant after construction.
  const wxFileName m_executable;
  // Each part is made by the constructor and lives as long as the Core: the routes the table
  // publishes and the Router walks, the plug-in table (filled by Start, emptied by Stop once no
  // post can run any more), the Router, the monitor's way to it, and the monitor.
  const std::unique_ptr<RouteTable> m_routes;
  const std::unique_ptr<PluginTable> m_table;
  const std::unique_ptr<Router> m_router;
  const std::unique_ptr<RouterPort> m_routerPort;
  const std::unique_ptr<SystemMonitor> m_monitor;
  // Rows in the close order, made by ClosePlugins, used again by UnloadPlugins.
  std::vector<PluginRow*> m_closeOrder;
  std::atomic<Phase> m_phase{Phase::kStarting};
  std::atomic<uint64_t> m_reloads{0};
  // When Start began; the uptime counts from there. Written before Start makes anything that
  // reads it.
  std::atomic<std::chrono::steady_clock::time_point> m_startTime{};
  // What the start found that it did not load: the directory's own problem, and the files
  // refused, in listing order. Start's thread only.
  std::string m_directoryProblem;
  std::vector<PluginStatus> m_refused;
  mutable pt::Mutex m_statusMutex;
  std::string m_statusDocument GUARDED_BY(m_statusMutex);
  // Every plug-in file found, as NoteStatus left it, with the host functions' record of each
  // loaded one (its health and its metrics), kept beyond its Unload.
  struct Listed {
    PluginStatus status;
    std::shared_ptr<HostPlugin> host;  // null when not loaded or not recognised
  };
  std::vector<Listed> m_listed GUARDED_BY(m_statusMutex);
  // The plug-in call a watchdog found running past its limit (NoteSlowCall); empty name: none.
  struct SlowCall {
    std::string plugin;
    bool viaIoctl = false;
    std::chrono::system_clock::time_point since;
  };
  SlowCall m_slowCall GUARDED_BY(m_statusMutex);
  std::string m_listedDirectoryProblem GUARDED_BY(m_statusMutex);
};
