// The delivery walk of the event-handler thread: every queued event to its receivers.
#include <sched.h>
#include <time.h>

#include "events/delivery_records.h"
#include "events/post_rules.h"
#include "events/router.h"
#include "runtime/asymmetric_barrier.h"
#include "runtime/pt_basics.h"

namespace {

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The delivery thread always looks again this many times (a few microseconds) before it sleeps:
// posts often come in bursts.
constexpr int kSpins = 256;
// While posts come at most this far apart, it looks for up to twice the recent gap before it
// sleeps: a wake-up per event (a system call for the poster, a context switch for both) costs
// more than the wait, and large events come tens of microseconds apart.
constexpr int64_t kLongestGapSpunNs = 64000;
// Then it gives its CPU away this many times, each time looking again: a poster that lost its
// CPU for a moment finds it awake without a wake-up.
constexpr int kYields = 16;

}  // namespace

bool Router::LookForWork() {
  for (int spin = 0; spin < kSpins; ++spin) {
    if (m_eventQueue.HasEvents()) {
      return true;
    }
    pt::cpurelax();
  }
  // The posters have paused: free the delivered blocks that no post has taken back, rather than
  // keep them until the next post; a few at a time, so that an event posted meanwhile does not
  // wait for hundreds of frees.
  while (!m_returns.FreeSome(16)) {
    if (m_eventQueue.HasEvents()) {
      return true;
    }
  }
  // Past this point only while events have been coming: after a wake-up without any (one left
  // over by a post whose event an earlier look already took) spinning on would only take the CPU
  // from the plug-ins' own threads.
  if (!m_lastWaitFoundEvents) {
    return m_eventQueue.HasEvents();
  }
  if (m_recentGapNs <= kLongestGapSpunNs) {
    int64_t until = MonotonicNs() + 2 * m_recentGapNs;
    do {
      for (int spin = 0; spin < 64; ++spin) {
        if (m_eventQueue.HasEvents()) {
          return true;
        }
        pt::cpurelax();
      }
    } while (MonotonicNs() < until);
  }
  for (int yield = 0; yield < kYields; ++yield) {
    if (m_eventQueue.HasEvents()) {
      return true;
    }
    sched_yield();
  }
  return m_eventQueue.HasEvents();
}

void Router::WaitForWork(const pt::thread& deliverer) {
  int64_t begin = MonotonicNs();
  if (!LookForWork()) {
    SleepUntilWork(deliverer);
  }
  // The recent gap between posts, smoothed: how long this thread waited, asleep or not, for
  // events. A wake-up without any (one left over by a post whose event an earlier look already
  // took) says nothing about that gap, and counting it would have this thread spin for nothing.
  m_lastWaitFoundEvents = m_eventQueue.HasEvents();
  if (m_lastWaitFoundEvents) {
    m_recentGapNs = (3 * m_recentGapNs + (MonotonicNs() - begin)) / 4;
  }
}

void Router::SleepUntilWork(const pt::thread& deliverer) {
  // Say "idle" first, then look once more: a poster either sees the flag and wakes this thread,
  // or pushed before the look and is found by it. The posts pay only the light side of the
  // barrier between their push and their look at the flag; this thread, about to sleep, the heavy.
  m_deliveryIdle.store(true, std::memory_order_relaxed);
  pt::HeavyBarrier();
  if (!m_eventQueue.HasEvents() && !deliverer.is_signaled()) {
    m_wakeup->Wait();
  }
  m_deliveryIdle.store(false);
}

void Router::DrainQueue(const pt::thread& deliverer) {
  // Batch by batch until the queue is found empty: an event posted from inside a Write joins
  // the queue behind those already taken and is delivered in this same drain. The stop closes
  // the queue before it signals this thread, so once the stop is seen nothing new is queued (a
  // post from inside a Write is refused) and this drain, the last, ends: it goes on until every
  // post that reserved its room before the close has queued its event and seen it delivered, or
  // given its room back.
  for (;;) {
    if (DeliverBatch()) {
      continue;
    }
    if (!deliverer.is_signaled() || m_eventQueue.ClosedAndEmpty()) {
      return;
    }
    sched_yield();  // a post that was accepted is about to queue its event
  }
}

bool Router::DeliverBatch() {
  // The events of a batch keep their room in the queue's bound until the whole batch has been
  // delivered.
  std::vector<CoreEvent>& batch = m_batch;
  if (!m_eventQueue.TakeAll(&batch)) {
    return false;
  }
  m_holds.MakeCallsOnThisThread();
  size_t bytes = 0;
  for (const CoreEvent& event : batch) {
    Deliver(event);
    bytes += EventQueue::Cost(event.fields.dataSize);
  }
  m_eventQueue.Unreserve(bytes);
  m_delivered.fetch_add(batch.size(), std::memory_order_release);
  batch.clear();
  // A flood can grow a batch far beyond what delivery needs while it keeps up: such a vector
  // is given back rather than kept for ever.
  if (batch.capacity() > kKeptBatchRecords) {
    std::vector<CoreEvent>().swap(batch);
  }
  return true;
}

void Router::Deliver(const CoreEvent& event) {
  const CoreEventFields& fields = event.fields;
  void* data = const_cast<void*>(fields.data);
  const DeliveryRule rule(fields);
  uint64_t posted = latency::PostStamp(event);  // 0: not timed
  if (m_taps.Active()) {
    m_taps.Offer(fields);
  }

  // The Router holds the payload until every receiver has had it, whatever the receivers release
  // meanwhile; each receiver holds it during its call, and afterwards if it answers `keep`. The
  // hold table is written only once someone keeps the buffer.
  bool kept = false;
  for (PluginRoute* route : m_routes.Current()) {
    PluginRoute& plugin = *route;
    uint32_t id = plugin.info.pluginId;
    uint32_t keep = 0;
    DeliveryVia via = rule.For(plugin.info, plugin.write, plugin.ioctl);
    if (via != DeliveryVia::kIoctl && via != DeliveryVia::kWrite) {
      continue;
    }
    bool viaIoctl = via == DeliveryVia::kIoctl;
    PluginCounters::Via counted =
        viaIoctl ? PluginCounters::Via::kIoctl : PluginCounters::Via::kWrite;
    m_progress.Enter(&plugin, viaIoctl);
    // A plug-in that a reload takes out is called no more once it is marked (see RetireRoute):
    // the light side of the barrier between saying which plug-in is called and the look.
    pt::LightBarrier();
    if (plugin.retired.load(std::memory_order_relaxed)) {
      m_progress.Leave();
      plugin.missed.store(plugin.missed.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
      continue;
    }
    m_holds.BeginCall(data, id);
    uint64_t started = latency::CallStart(posted);
    if (viaIoctl) {
      EventIoctlCall call = MakeEventIoctlCall(fields.dataSize, data);
      plugin.ioctl(&call.args, &call.result);
      keep = call.result.keep;
    } else {
      WriteCall call = MakeWriteCall(fields);
      plugin.write(&call.args, &call.result);
      keep = call.result.keep;
    }
    m_progress.Leave();
    CountDelivered(plugin.counters, counted);
    RecordCallLatency(plugin.counters, counted, posted, started);
    if (data != nullptr) {
      kept = m_holds.EndCall(data, id, keep != 0, TILO_CORE_SENDER_ID) || kept;
    }
  }
  // Without keepers the buffer is the Router's alone; otherwise the last hold to go frees it.
  if (!kept) {
    ReturnBuffer(data, fields.dataSize);
  } else if (ReleaseHold(data, TILO_CORE_SENDER_ID)) {
    FreeBuffer(data);
  }
}
