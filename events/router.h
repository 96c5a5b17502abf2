// The Router moves events between the plug-ins: it owns the event queue with every queued
// payload copy, the buffer holds, the stream sequences, the requests in flight, the post gate,
// the delivery thread and its wake-up, and the throttled flag. It answers every post made through
// the plug-in callback, delivers queued events to the plug-ins' Write and IOCTL entries, and
// starts the call threads of Read and of the load-time IOCTL. It walks the routes the plug-in
// table publishes (RouteTable) and never writes one but its thread marks.
//
// Threads: construction, the lifecycle steps (Open ... FreeWhatIsLeft), StartLoadIoctl and
// ReportLastSkippedReads run on the thread that starts and stops the core. PostEvent may be called
// from any thread while the gate is open: from Open until StopAccepting. PostNotice and
// SetThrottled: any thread while the Router runs. WaitForWork and DrainQueue (private, for its
// friend EventHandlerThread): the delivery thread.
// StartInitialReads: the scheduler thread, once per start.
//
// Locks: the queue, the hold table, the stream sequences and the request registry each have
// their own lock, held only around their own table, never two at once, never during a call into a
// plug-in. The routes are read without a lock: a published list never changes (see RouteTable).
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <wx/string.h>

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "events/call_counter.h"
#include "events/delivery_progress.h"
#include "events/delivery_wakeup.h"
#include "events/event_handler_thread.h"
#include "events/event_queue.h"
#include "events/event_tap.h"
#include "events/hold_table.h"
#include "events/payload_returns.h"
#include "events/plugin_counters.h"
#include "events/plugin_route.h"
#include "events/post_gate.h"
#include "events/read_copies.h"
#include "events/request_registry.h"
#include "events/route_table.h"
#include "events/stream_sequences.h"
#include "tiloserver/tilo_plugin.h"

class PluginThread;

class Router {
 public:
  // Walks the routes of `routes`, which must outlive the Router. Makes this Router the target of
  // the plug-in callback.
  explicit Router(const RouteTable& routes);
  // REQUIRES: the Router is stopped (StopDelivery ... FreeWhatIsLeft) if it was opened. Clears the
  // callback target if it is this Router.
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Lifecycle, in this order (a step out of order ends the process: it is a bug of the host); a
  // stop may run them from StopDelivery on without an Open, and a stopped Router may be opened
  // again.
  // Makes the wake-up, clears the throttled flag, and accepts posts: the plug-ins may post from
  // inside their Load on.
  void Open();
  // Starts the delivery thread.
  void StartDelivery();
  // Closes the queue (a post that would queue an event is refused with 1 from now on), wakes
  // and refuses the readers waiting in flow control (no reader waits from now on), then signals,
  // wakes and joins the delivery thread: it delivers every event accepted before the close,
  // then ends. So every event answered 0 reaches the plug-ins, all still open.
  void StopDelivery();
  // Refuses posts from now on and waits for the posts still inside.
  void StopAccepting();
  // Frees the buffers still held and the wake-up; events still queued (only when delivery never
  // ran) are freed undelivered and counted (PluginCounterTable::FreedAtStop).
  void FreeWhatIsLeft();

  // The routing step behind the plug-in callback: answers `result->resultCode` before it returns
  // and keeps a copy of whatever it keeps. Any thread. Returns 0.
  // Events queued for delivery are bounded in bytes (records and payload copies, see EventQueue):
  // a queued post that would go over the bound is refused with TILO_RESULT_NO_MEMORY, as when
  // its payload cannot be copied. The core's own notices are not refused by the bound.
  // The payload copies of running Read calls are bounded too (see ReadCopies): a Read whose copy
  // would go over that bound is skipped, as when its copy cannot be made; the request still
  // answers TILO_RESULT_DONE and reaches the readers that fit.
  int32_t PostEvent(const CoreEvent& event, CoreEventResult& result);
  // A notice from the core (sender TILO_CORE_SENDER_ID) to the plug-ins, queued like any event
  // but never refused by the queue's bound: `payload` (no terminating NUL) as an event of `type`
  // and `eventClass`. A notice whose payload cannot be copied is lost, as any refused event.
  void PostNotice(const std::string& payload, uint32_t type, uint32_t eventClass);
  // Video throttling: while set, stream events from plug-ins are refused.
  void SetThrottled(bool throttled) { m_throttled.store(throttled); }
  bool Throttled() const { return m_throttled.load(); }

  // Starts the load-time IOCTL call of a plug-in just loaded; skipped with an error line when the
  // system starts no thread.
  void StartLoadIoctl(PluginRoute& plugin);
  // Scheduler thread, once per start: the initial Read (without payload or request key) of every
  // plug-in that accepts Read calls, each on its own thread.
  void StartInitialReads();
  // Once the plug-in's call threads have ended: reports the skipped Read calls not yet reported.
  void ReportLastSkippedReads(PluginRoute& plugin);

  // Reload steps, on the thread that starts and stops the core. RetireRoute marks `plugin`
  // retired and returns once the delivery thread is in no call of it and will make none (it then
  // counts the events it skips in `plugin.missed`); requests skip it from then on. Its Close may
  // follow. ReleaseHoldsOf frees what the plug-in with ID `holder` kept, once it has been
  // unloaded (a buffer still held by others stays theirs).
  void RetireRoute(PluginRoute& plugin);
  void ReleaseHoldsOf(uint32_t holder);

  // What the Router is doing, read in one call without a lock (each figure exact as of its own
  // read; the figures are not taken at one instant together). Any thread.
  struct Reading {
    // Events handed on so far: counted once the delivery of their batch has ended (every
    // receiver called, every buffer that nobody keeps freed).
    uint64_t delivered = 0;
    // The receiver call the delivery thread is in, if any, for a watchdog.
    DeliveryProgress::Look call;
    // Whether the delivery thread is asleep waiting for a post.
    bool deliveryIdle = false;
    // Bytes the queue's bound counts: queued, in delivery, and posts under way.
    size_t queuedBytes = 0;
    // Bytes of request payload that Read calls hold in their copies.
    size_t readCopyBytes = 0;
  };
  Reading Now() const {
    Reading reading;
    reading.delivered = m_delivered.load(std::memory_order_acquire);
    reading.call = m_progress.Now();
    reading.deliveryIdle = m_deliveryIdle.load(std::memory_order_relaxed);
    reading.queuedBytes = m_eventQueue.Bytes();
    reading.readCopyBytes = m_readCopies.Bytes();
    return reading;
  }
  // The operator's taps on the events being delivered. Any thread.
  TapHub& Taps() { return m_taps; }
  // What the router counts per plug-in, for the operator. Any thread.
  PluginCounterTable& Counters() { return m_counters; }
  // Buffers each holder keeps now (holds written by a `keep`), by holder ID; under the hold
  // table's lock, so not part of Now. Any thread.
  std::map<uint32_t, size_t> BuffersHeld() { return m_holds.BuffersByHolder(); }

 private:
  // The delivery thread's loop; it calls WaitForWork and DrainQueue and nothing else.
  friend class EventHandlerThread;
  // Tests and benchmarks: other bounds, and the delivery walk driven on the caller's thread.
  friend class RouterTestPeer;

  // Delivery thread: waits until something was posted (or `deliverer` is being stopped).
  void WaitForWork(const pt::thread& deliverer);
  // Delivery thread: delivers every queued event, in queue order, each to its receivers in table
  // order, keeping the buffer holds around the calls. Once `deliverer` is signaled to stop (the
  // queue is closed by then, so plug-ins that post from their Writes cannot keep it going), it
  // also waits for the posts accepted before the close and delivers their events.
  void DrainQueue(const pt::thread& deliverer);
  // Delivers the events queued now, as one batch; false when none was queued.
  bool DeliverBatch();

  // Delivery thread, from WaitForWork: looks for queued events, spinning and yielding for about
  // as long as posts have recently been apart, and frees the delivered blocks that wait to be
  // returned; true once there are events.
  bool LookForWork();
  // Delivery thread, from WaitForWork: sleeps until a post or the stop wakes it.
  void SleepUntilWork(const pt::thread& deliverer);
  // The file name of the plug-in with ID `sender`, for log lines (its ID when not found).
  wxString SenderName(uint32_t sender) const;
  // PostEvent, and the core's own notices (`fromCore`: not refused by the queue's bound).
  void Post(const CoreEvent& event, CoreEventResult& result, bool fromCore);
  // PostEvent's four actions.
  void Release(const CoreEvent& event, CoreEventResult& result);
  void Queue(const CoreEvent& event, CoreEventResult& result, bool fromCore);
  void Cancel(const CoreEvent& event, CoreEventResult& result);
  void Broadcast(const CoreEvent& event, CoreEventResult& result);
  // Queue's state for one post, the steps DecideQueued asks for (router_post.cpp).
  class QueueSteps;
  // Delivers one event taken from the queue.
  void Deliver(const CoreEvent& event);
  // True when the holder's release left the buffer without holders: the caller frees it.
  bool ReleaseHold(const void* buffer, uint32_t holder);
  // Frees a payload buffer of the Router's and lets a reader waiting for it post again.
  void FreeBuffer(const void* buffer);
  // Delivery thread: as FreeBuffer, but the block (`size` bytes) goes back to the posts to be
  // freed.
  void ReturnBuffer(void* buffer, size_t size);

  // Call threads. StartRead starts a Read call of `plugin` on a thread of its own (`marker`,
  // when given, remembers the thread) and answers whether it did. It skips the call when the
  // plug-in already runs TILO_READ_CALLS_MAX Read calls, when its payload copy would take the
  // copies of the plug-in's running Read calls over `share` bytes or all copies over their bound
  // (m_readCopies), when memory for the copy cannot be had, or when the system starts no thread.
  // Skips over a limit and for want of a thread are counted per plug-in and logged: the first of
  // a kind at once, later ones counted and reported at most every 10 s. Any thread.
  bool StartRead(PluginRoute& plugin, const ReadArgs& args, size_t share,
                 PluginThread** marker = nullptr);
  // Each reader's share of the bound on Read copies: the bound divided among the plug-ins of
  // `routes` that take Read calls, so that readers who hold their copies long cannot take the
  // room of the others.
  size_t ReadCopyShare(const RouteTable::List& routes) const;
  void ReportSkippedReads(const PluginRoute& plugin, CallCounter::Skip why, uint64_t count,
                          const wxString& reason);

  // The plug-ins in table order, as their table publishes them.
  const RouteTable& m_routes;
  // Where the lifecycle is: each step checks that it comes in its turn. The stopping thread's.
  enum class Stage { kClosed, kAccepting, kDelivering, kDelivered, kRefusing };
  Stage m_stage = Stage::kClosed;
  // Ends the process unless the lifecycle is at one of `allowed`; then moves it on to `next`.
  void Step(const char* step, std::initializer_list<Stage> allowed, Stage next);

  // Made by Open, destroyed by FreeWhatIsLeft; null outside that window. Posted with no lock held.
  std::unique_ptr<DeliveryWakeup> m_wakeup;
  std::unique_ptr<EventHandlerThread> m_eventHandler;
  EventQueue m_eventQueue;
  // The batch the delivery thread delivers; emptied, it is swapped with the queue's next one.
  // Kept with its capacity up to kKeptBatchRecords records (1.5 MiB). Delivery thread only.
  static constexpr size_t kKeptBatchRecords = 8192;
  std::vector<CoreEvent> m_batch;
  // The delivery thread's: its recent waits for work, smoothed, in nanoseconds (see WaitForWork).
  int64_t m_recentGapNs = 0;
  // The delivery thread's: whether its last wait ended with events queued.
  bool m_lastWaitFoundEvents = false;
  HoldTable m_holds;
  // Delivered buffers that nobody holds any more, on their way back to the posting threads.
  PayloadReturns m_returns;
  StreamSequences m_sequences;
  RequestRegistry m_requests;
  ReadCopies m_readCopies;
  // Open while posts are accepted; the stop closes it before it frees what posts use.
  PostGate m_gate;
  // Set while the delivery thread is (about to be) asleep on m_wakeup: only then does a queued
  // post need to wake it.
  // Read by every post: on a line of its own.
  alignas(64) std::atomic<bool> m_deliveryIdle{false};
  // Written by the delivery thread only, after every batch.
  alignas(64) std::atomic<uint64_t> m_delivered{0};
  // Written by the delivery thread only, around every receiver call.
  DeliveryProgress m_progress;
  // Read by the delivery thread for every event.
  TapHub m_taps;
  // Set by the first refusal for a full queue, and by the first cancellation forgotten: each is
  // logged once per Router.
  std::atomic<bool> m_queueFullLogged{false};
  std::atomic<bool> m_cancelForgetLogged{false};
  // Video throttling: set while memory is over the ceiling; read by posts on any thread.
  std::atomic<bool> m_throttled{false};
  PluginCounterTable m_counters;
};

// The Router that the plug-in callback forwards to: set by the Router's construction, cleared by
// its destruction, so a callback without a Router refuses.
extern std::atomic<Router*> g_callbackTarget;

// The callback every plug-in receives at load: forwards to PostEvent of the current Router.
extern "C" int32_t CoreCallback(const CoreEvent* event, CoreEventResult* result);
