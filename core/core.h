// The Core is the one plug-in host object of the process. The application constructs it with the
// executable's absolute path, calls Start when it begins to run, Stop when it is told to end, and
// destroys it at exit. Between Start and Stop the Core owns the plug-in table, the event queue
// with every queued payload copy, the buffers plug-ins hold, and its delivery thread.
//
// Threads: construction, Start, Stop and destruction run on the application's main thread, each
// at most once and in that order; Start may be skipped (the launching parent of daemon mode
// destroys a Core it never started), and Stop accepts a Core whose Start was skipped. Plug-in
// entries Load, Open, Close and Unload are called on that thread. PostEvent (behind the plug-in
// callback) may be called from any thread while the Core accepts posts: from the first Load until
// the last Close has returned. The routing steps (AddHold ... TrackReader) serve the Core's own
// threads.
//
// Locks: the queue, the hold table, the stream sequences and the request registry each have
// their own lock, held only around their own table, never two at once, never during a call into a
// plug-in. The plug-in table is read without a lock: only Start and Stop write it, while no other
// thread reads it.
#pragma once

#include <pthread.h>
#include <time.h>
#include <wx/filename.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/plugin_record.h"
#include "core/tilo_plugin.h"
#include "events/event_handler_thread.h"
#include "events/event_queue.h"
#include "events/hold_table.h"
#include "events/post_gate.h"
#include "events/request_registry.h"
#include "events/stream_sequences.h"
#include "monitor/machine.h"
#include "monitor/scheduler_thread.h"
#include "runtime/pt_trigger.h"

class TiXmlDocument;

class Core {
 public:
  // REQUIRES: `executable` is absolute and normalised. Makes this Core the target of the plug-in
  // callback.
  explicit Core(const wxFileName& executable);
  // REQUIRES: Stop has been called if Start was. Clears the callback target if it is this Core.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Loads the plug-ins beside the executable, opens them, and starts delivery. Never fails:
  // always returns true, with whatever plug-ins did load (possibly none).
  bool Start();
  // Stops delivery, closes every plug-in, stops accepting posts, waits for the call threads
  // still running inside plug-ins, unloads every plug-in in the close order, and frees every
  // buffer the Core still owns. Ends in bounded time whenever the plug-ins' entries return.
  void Stop();

  // The routing step behind the plug-in callback: answers `result->resultCode` before it returns
  // and keeps a copy of whatever it keeps. Any thread. Returns 0.
  // Events queued for delivery are bounded in bytes (records and payload copies, see EventQueue):
  // a queued post that would go over the bound is refused with TILO_RESULT_NO_MEMORY, as when
  // its payload cannot be copied. The core's own notices are not refused by the bound.
  int32_t PostEvent(const CoreEvent& event, CoreEventResult& result);

  // Routing steps shared with the Core's threads; each takes and drops its own lock.
  void AddHold(const void* buffer, uint32_t holder);
  // True when the holder's release left the buffer without holders: the caller frees it.
  bool ReleaseHold(const void* buffer, uint32_t holder);
  // Frees a payload buffer of the Core's and lets a reader waiting for it post again.
  void FreeBuffer(const void* buffer);
  void TrackReader(uint32_t requestKey, pthread_t thread, bool add);

  // Delivery thread: waits until something was posted (or `deliverer` is being stopped).
  void WaitForWork(const pt::thread& deliverer);
  // Delivery thread: delivers every queued event, in queue order, each to its receivers in table
  // order, keeping the buffer holds around the calls. Once `deliverer` is signaled to stop, only
  // the events queued at that moment are still delivered: plug-ins that post faster than their
  // events are delivered cannot keep the queue from emptying and so hold up the stop forever.
  // Events posted from inside those last Writes stay queued and are freed undelivered by Stop.
  void DrainQueue(const pt::thread& deliverer);

  // Starts the initial Read call of `plugin` (without payload or request key) on its own thread.
  int StartInitialRead(PluginRecord& plugin);
  // Scheduler thread, once per start: the initial Read of every plug-in that accepts Read calls.
  int StartInitialReads();

  // Notices from the core (sender CoreSenderId) to the plug-ins, queued like any event: a
  // document printed on one line as an event of `type` and class XML document, or a text (type
  // 64, class text). The payload carries no terminating NUL. Any thread inside the running Core.
  void PostDocument(const TiXmlDocument& document, uint32_t type);
  void PostMessage(const wxString& text);

  // Scheduler thread: reads core.xml beside the executable (throttling enabled unless it says
  // "0"), rewrites it in normal form and publishes it as the settings notice.
  bool LoadSettings();
  void SaveSettings(bool enabled);
  // Scheduler thread: one memory check's result at wall-clock time `now` and monotonic time
  // `elapsed` (seconds). Sets the throttling flag and announces the start of throttling at once
  // and its end 60 s after the last check that found memory over the ceiling. The 60 s are
  // measured on the monotonic clock, so a wall-clock step neither stretches nor cuts them; the
  // notices carry wall-clock times.
  void UpdateThrottle(bool over, time_t now, int64_t elapsed);
  void PublishThrottleNotice(time_t time);

  // What the system monitor reads of the machine; tests replace it before Start.
  const MonitorSources& Sources() const { return m_sources; }

 private:
  friend class CoreTestPeer;

  // Start steps.
  bool LoadPlugins();
  void LoadPlugin(const wxString& directory, const wxString& fileName, std::vector<uint32_t>& ids);
  void OpenPlugins();
  void PublishModuleStatus();
  int StartEventHandler();
  int StartScheduler();
  // Stop steps.
  int StopScheduler();
  int StopEventHandler();
  int ClosePlugins();
  void StopAccepting();
  int UnloadPlugins();
  void FreeQueuedEvents();
  void FreeHeldBuffers();

  // Call threads. StartRead starts a Read call of `plugin` on a thread of its own (`marker`,
  // when given, remembers the thread) and answers whether it did. It skips the call when the
  // plug-in already runs TILO_READ_CALLS_MAX Read calls, when memory for the payload copy cannot
  // be had, or when the system starts no thread. Skips over the limit and for want of a thread
  // are logged: the first of a kind at once, later ones counted and reported at most every 10 s.
  // Any thread.
  bool StartRead(PluginRecord& plugin, const ReadArgs& args, PluginThread** marker = nullptr);
  // The load-time IOCTL call of a plug-in just loaded; skipped with an error line when the
  // system starts no thread.
  void StartLoadIoctl(PluginRecord& plugin);
  void ReportSkippedReads(const PluginRecord& plugin, CallCounter::Skip why, uint64_t count,
                          const wxString& reason);
  // Stopping thread, once the plug-in's call threads have ended: skips counted and not reported.
  void ReportLastSkippedReads(PluginRecord& plugin);

  // True when this thread may walk the plug-in table to broadcast a request.
  bool TableReadable() const;
  // The file name of the plug-in with ID `sender`, for log lines (its ID when not found).
  wxString SenderName(uint32_t sender) const;
  // PostEvent, and the core's own notices (`fromCore`: not refused by the queue's bound).
  void Post(const CoreEvent& event, CoreEventResult& result, bool fromCore);
  // PostEvent's four actions.
  void Release(const CoreEvent& event, CoreEventResult& result);
  void Queue(const CoreEvent& event, CoreEventResult& result, bool fromCore);
  void Cancel(const CoreEvent& event, CoreEventResult& result);
  void Broadcast(const CoreEvent& event, CoreEventResult& result);
  // Delivers one event taken from the queue.
  void Deliver(const CoreEvent& event);
  void PostNotice(const std::string& payload, uint32_t type, uint32_t eventClass);
  std::string SettingsPath() const;

  // Made by Start, destroyed by Stop; null outside that window. Posted with no lock held.
  std::unique_ptr<pt::trigger> m_wakeup;
  // In table order. Filled by Start, emptied by Stop once no post can run any more; rows never
  // move in between, so posting threads may read the table while it is complete.
  std::vector<PluginRecord> m_plugins;
  // Who may walk the table to broadcast a request: while it is being loaded, only the starting
  // thread (a plug-in posting from inside its Load); once it is complete, any thread; once the
  // plug-ins are being closed, nobody, so that no Read starts in a closed plug-in.
  enum class TableState { kLoading, kComplete, kClosing };
  std::atomic<TableState> m_tableState{TableState::kLoading};
  pthread_t m_startingThread{};
  // Indices into m_plugins in the close order: descending by interest mask 5, table order among
  // equals. Made by ClosePlugins, used again by UnloadPlugins.
  std::vector<size_t> m_closeOrder;
  std::unique_ptr<EventHandlerThread> m_eventHandler;
  std::unique_ptr<SchedulerThread> m_scheduler;
  EventQueue m_eventQueue;
  HoldTable m_holds;
  StreamSequences m_sequences;
  RequestRegistry m_requests;
  // Open while posts are accepted; Stop closes it before it destroys what posts use.
  PostGate m_gate;
  // Set while the delivery thread is (about to be) asleep on m_wakeup: only then does a queued
  // post need to wake it.
  std::atomic<bool> m_deliveryIdle{false};
  // Set by the first refusal for a full queue, and by the first cancellation forgotten: each is
  // logged once per Core.
  std::atomic<bool> m_queueFullLogged{false};
  std::atomic<bool> m_cancelForgetLogged{false};
  // Constant after construction.
  const wxFileName m_executable;
  MonitorSources m_sources = MachineSources();
  // Video throttling: set while memory is over the ceiling; read by PostEvent on any thread.
  std::atomic<bool> m_memoryLow{false};
  // Scheduler thread only: 0, or the wall-clock time of the latest check over the ceiling, and
  // the monotonic time of that check.
  time_t m_lowMemoryTime = 0;
  int64_t m_lowMemoryElapsed = 0;
};

// The Core that the plug-in callback forwards to: set by the Core's construction, cleared by its
// destruction, so a callback without a Core refuses.
extern std::atomic<Core*> g_callbackTarget;

// The callback every plug-in receives at load: forwards to PostEvent of the current Core.
extern "C" int32_t CoreCallback(const CoreEvent* event, CoreEventResult* result);
