// The plug-in callback and the Router's post path: PostEvent's four actions, and the core's own
// notices.
#include "events/call_records.h"
#include "events/match.h"
#include "events/payload_memory.h"
#include "events/post_rules.h"
#include "events/router.h"
#include "runtime/asymmetric_barrier.h"
#include "runtime/thread_log.h"

extern "C" int32_t CoreCallback(const CoreEvent* event, CoreEventResult* result) {
  if (event == nullptr || result == nullptr) {
    return 0;  // nothing to read, or nowhere to answer
  }
  Router* router = g_callbackTarget.load();
  if (router == nullptr) {
    result->resultCode = TILO_RESULT_REFUSED;
    return 0;
  }
  // The record is read whole, whatever its `size` and `version` words say: plug-ins may set
  // them as they like (the 32-bit size, 184, is common), and a record cut short at such a word
  // would lose fields the plug-in did write.
  return router->PostEvent(*event, *result);
}

int32_t Router::PostEvent(const CoreEvent& event, CoreEventResult& result) {
  Post(event, result, false);
  m_counters.CountPost(event.fields, result.resultCode);
  return 0;
}

void Router::Post(const CoreEvent& event, CoreEventResult& result, bool fromCore) {
  if (!m_gate.Enter()) {
    result.resultCode = TILO_RESULT_REFUSED;
    m_counters.CountRefusedAtStop();
    return;
  }
  switch (ClassifyPost(event.fields)) {
    case PostAction::kRelease:
      Release(event, result);
      break;
    case PostAction::kQueue:
      Queue(event, result, fromCore);
      break;
    case PostAction::kCancel:
      Cancel(event, result);
      break;
    case PostAction::kRequest:
      Broadcast(event, result);
      break;
  }
  m_gate.Leave();
  // Blocks delivered meanwhile are freed on this posting thread (see PayloadReturns), last: the
  // stores of the frees then drain while the plug-in goes on, instead of holding up the next
  // locked instruction of this post.
  m_returns.FreePublished();
}

void Router::Release(const CoreEvent& event, CoreEventResult& result) {
  // The core's own holder ID is nobody's to release: its hold keeps a buffer alive while the
  // delivery thread hands it on.
  if (MayRelease(event.fields.senderId) && ReleaseHold(event.fields.data, event.fields.senderId)) {
    FreeBuffer(event.fields.data);
  }
  // The delivery thread has nothing to do for a release (a reader waiting for the freed buffer is
  // woken by the request registry): it is left asleep, as for a cancel and a request.
  result.resultCode = TILO_RESULT_DONE;
}

// The queue path's state for one post, asked in the order of the post rules (DecideQueued).
class Router::QueueSteps {
 public:
  // Each member set once, here. The poster's record is not copied into this state: it is copied
  // once, into its place in the queue, with the payload copy put in.
  QueueSteps(Router& r, const CoreEvent& e, bool core) : router(r), event(e), fromCore(core) {}

  Router& router;
  const CoreEvent& event;
  bool fromCore;
  void* copy = nullptr;
  uint32_t copySize = 0;
  size_t cost = 0;
  bool full = false;

  int32_t AdmitStream(uint32_t sender, bool sequenceStart) {
    return router.m_sequences.Admit(sender, sequenceStart, router.m_throttled.load());
  }
  int32_t TakePayload() {
    const CoreEventFields& fields = event.fields;
    bool hasPayload = fields.data != nullptr && fields.dataSize != 0;
    cost = EventQueue::Cost(hasPayload ? fields.dataSize : 0);
    // The core's notices are few and small, and must not be lost to a plug-in's flood.
    if (!router.m_eventQueue.Reserve(cost, fromCore)) {
      // Once the stop has closed the queue, delivery is over: the post is refused, never
      // answered 0 and then freed undelivered.
      if (router.m_eventQueue.Closed()) {
        router.m_counters.CountRefusedAtStop();
        return TILO_RESULT_REFUSED;
      }
      full = true;
      return TILO_RESULT_NO_MEMORY;
    }
    if (hasPayload) {
      copy = payload::Copy(fields.data, fields.dataSize);
      if (copy == nullptr) {
        router.m_eventQueue.Unreserve(cost);
        return TILO_RESULT_NO_MEMORY;
      }
    }
    copySize = copy != nullptr ? fields.dataSize : 0;
    return TILO_RESULT_DONE;
  }
  void CloseSequence(uint32_t sender) { router.m_sequences.Close(sender); }
  bool AdmitAnswer(uint32_t requestKey) {
    // Only from a thread serving a request, and one payload in flight at a time.
    ReaderEntry* reader = router.m_requests.FindReader(requestKey, pthread_self());
    if (reader == nullptr || copy == nullptr) {
      return reader != nullptr;
    }
    // False once the stop has released the readers: nothing would ever free the pending buffer.
    return router.m_requests.TakeSlot(reader, copy);
  }
  void DropPayload() {
    payload::Free(copy);
    router.m_eventQueue.Unreserve(cost);
  }
  void Append() {
    // The delivery thread takes the whole queue and drains until it finds it empty: only a
    // thread that has said it is going to sleep needs the wake-up. The push, then the look at
    // the idle flag, with the light side of the barrier between: the delivery thread sets the
    // flag, then passes the heavy side, then looks at the queue (SleepUntilWork). So either
    // this post sees the flag or the delivery thread sees the event.
    router.m_eventQueue.Push(event, copy, copySize, latency::NextPostStamp());
    pt::LightBarrier();
    if (router.m_deliveryIdle.load(std::memory_order_relaxed)) {
      router.m_wakeup->Post();
    }
  }
};

void Router::Queue(const CoreEvent& event, CoreEventResult& result, bool fromCore) {
  // Once delivery has ended every such post is refused with 1, a stream event's before its
  // sequence is looked at: a poster sees 1 from the stop on, not a 3 for the sequence that the
  // first refusal closed. (The reservation below is the exact cut; this look only saves the
  // later posts that work.)
  if (m_eventQueue.Closed()) {
    result.resultCode = TILO_RESULT_REFUSED;
    m_counters.CountRefusedAtStop();
    return;
  }
  QueueSteps steps(*this, event, fromCore);
  result.resultCode = DecideQueued(event.fields, steps);
  if (steps.full && !m_queueFullLogged.exchange(true)) {
    LogAnyThread(wxLOG_Warning,
                 wxString::Format("plugin %s posts faster than its events are delivered: the "
                                  "queue holds %llu bytes (limit %llu); posts over the limit are "
                                  "refused with -1 until delivery catches up",
                                  SenderName(event.fields.senderId),
                                  static_cast<unsigned long long>(m_eventQueue.Bytes()),
                                  static_cast<unsigned long long>(m_eventQueue.Limit())));
  }
}

void Router::Cancel(const CoreEvent& event, CoreEventResult& result) {
  if (m_requests.Cancel(event.fields.requestKey) && !m_cancelForgetLogged.exchange(true)) {
    LogAnyThread(
        wxLOG_Warning,
        wxString::Format("request keys: more than %llu are cancelled at once; the oldest "
                         "cancellations are forgotten, and answers with those keys are "
                         "accepted again",
                         static_cast<unsigned long long>(CancelledKeys::kDefaultCapacity)));
  }
  result.resultCode = TILO_RESULT_DONE;
}

void Router::Broadcast(const CoreEvent& event, CoreEventResult& result) {
  const CoreEventFields& fields = event.fields;
  m_requests.Revive(fields.requestKey);
  uint32_t match = RequestMatchValue(fields.eventClass);
  // The routes published so far: while the table loads, those of the plug-ins already loaded.
  // While the plug-ins close, every one still gets the request; the Read of one whose Close has
  // begun is skipped by its call counter.
  const RouteTable::List& routes = m_routes.Current();
  const size_t share =
      fields.data != nullptr && fields.dataSize != 0 ? ReadCopyShare(routes) : SIZE_MAX;
  for (PluginRoute* plugin : routes) {
    if (GetsRequest(plugin->info, plugin->read, fields.type, match) &&
        !plugin->retired.load(std::memory_order_relaxed)) {
      StartRead(*plugin, MakeReadArgs(fields.dataSize, fields.data, fields.requestKey), share);
    }
  }
  // The Read threads are the request's whole work: the delivery thread is not woken, so the CPU
  // goes to them (a wake-up would cost a context switch and the delivery thread's barrier on its
  // way back to sleep, for nothing queued).
  result.resultCode = TILO_RESULT_DONE;
}

void Router::PostNotice(const std::string& payload, uint32_t type, uint32_t eventClass) {
  CoreEvent event{};
  event.size = TILO_CORE_EVENT_SIZE;
  event.version = TILO_RECORD_VERSION;
  event.fields.dataSize = static_cast<uint32_t>(payload.size());
  event.fields.data = payload.data();
  event.fields.senderId = TILO_CORE_SENDER_ID;
  event.fields.type = type;
  event.fields.eventClass = eventClass;
  CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 0};
  // Not refused by the queue's bound; a notice whose payload cannot be copied is lost, as any
  // refused event.
  Post(event, result, true);
  m_counters.CountNotice(result.resultCode);
}
