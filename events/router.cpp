// The Router's lifecycle steps, the names of senders, and its buffer steps.
#include "events/router.h"

#include <sched.h>

#include "events/payload_memory.h"
#include "runtime/asymmetric_barrier.h"
#include "runtime/step_in_turn.h"

std::atomic<Router*> g_callbackTarget{nullptr};

Router::Router(const RouteTable& routes) : m_routes(routes) {
  g_callbackTarget.store(this);
}

Router::~Router() {
  Router* self = this;
  g_callbackTarget.compare_exchange_strong(self, nullptr);
}

void Router::Step(const char* step, std::initializer_list<Stage> allowed, Stage next) {
  pt::StepInTurn("router", step, m_stage, allowed, next);
}

void Router::Open() {
  Step("Open", {Stage::kClosed}, Stage::kAccepting);
  m_wakeup = std::make_unique<DeliveryWakeup>();
  m_throttled = false;
  m_eventQueue.Reopen();
  m_gate.Open();
}

void Router::StartDelivery() {
  Step("StartDelivery", {Stage::kAccepting}, Stage::kDelivering);
  m_eventHandler = std::make_unique<EventHandlerThread>(*this);
  m_eventHandler->start();
}

void Router::StopDelivery() {
  Step("StopDelivery", {Stage::kClosed, Stage::kAccepting, Stage::kDelivering}, Stage::kDelivered);
  // The cut: from here on a post that would queue an event is refused (1). Every post answered 0
  // before it has reserved its room in the queue, so the last drain below waits for it and
  // delivers it: nothing answered 0 is freed undelivered.
  m_eventQueue.Close();
  // No answer can be queued any more, so nothing a reader waits for in flow control will come:
  // the readers waiting now are woken and refused, and no reader waits from now on. Their
  // answers already queued are still delivered.
  m_requests.ReleaseAllReaders();
  if (m_eventHandler) {
    m_eventHandler->signal();
    m_wakeup->Post();
    m_eventHandler.reset();  // joins: the thread finishes its last drain and ends
  }
}

void Router::StopAccepting() {
  Step("StopAccepting", {Stage::kDelivered}, Stage::kRefusing);
  m_gate.Close();
  m_gate.WaitUntilEmpty();  // no post waits in flow control any more
}

void Router::FreeWhatIsLeft() {
  Step("FreeWhatIsLeft", {Stage::kRefusing}, Stage::kClosed);
  // Once delivery has run, its last drain left nothing queued. Only a stop without delivery (the
  // start never reached it) finds events here, accepted during the loading: freed undelivered,
  // and counted so that the stop says so.
  std::vector<CoreEvent> events;
  m_eventQueue.TakeAll(&events);
  for (const CoreEvent& event : events) {
    FreeBuffer(event.fields.data);
    m_eventQueue.Unreserve(EventQueue::Cost(event.fields.dataSize));
  }
  m_counters.CountFreedAtStop(events.size());
  for (void* buffer : m_holds.TakeAll()) {
    FreeBuffer(buffer);
  }
  m_returns.FreeEverything();
  m_wakeup.reset();
}

wxString Router::SenderName(uint32_t sender) const {
  for (const PluginRoute* plugin : m_routes.Current()) {
    if (plugin->info.pluginId == sender) {
      return plugin->fileName;
    }
  }
  return wxString::Format("with sender ID 0x%08X", static_cast<unsigned>(sender));
}

bool Router::ReleaseHold(const void* buffer, uint32_t holder) {
  return m_holds.Release(const_cast<void*>(buffer), holder);
}

void Router::FreeBuffer(const void* buffer) {
  void* block = const_cast<void*>(buffer);
  payload::Free(block);
  m_requests.BufferFreed(block);
}

void Router::ReturnBuffer(void* buffer, size_t size) {
  if (buffer != nullptr) {
    m_returns.Collect(buffer, size);
    m_requests.BufferFreed(buffer);
  }
}

void Router::RetireRoute(PluginRoute& plugin) {
  // The mark, then the heavy side of the barrier; the delivery walk says which plug-in it calls,
  // then passes the light side, then looks at the mark. So either the walk sees the mark and
  // makes no call, or this thread sees the call under way and waits for its end.
  plugin.retired.store(true, std::memory_order_relaxed);
  pt::HeavyBarrier();
  while (m_progress.Now().plugin == &plugin) {
    sched_yield();
  }
}

void Router::ReleaseHoldsOf(uint32_t holder) {
  for (void* buffer : m_holds.ReleaseHolder(holder)) {
    FreeBuffer(buffer);
  }
}
