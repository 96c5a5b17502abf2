// The Router's lifecycle steps, the names of senders, and its buffer steps.
#include "events/router.h"

#include "events/payload_memory.h"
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
  m_gate.Open();
}

void Router::StartDelivery() {
  Step("StartDelivery", {Stage::kAccepting}, Stage::kDelivering);
  m_eventHandler = std::make_unique<EventHandlerThread>(*this);
  m_eventHandler->start();
}

void Router::StopDelivery() {
  Step("StopDelivery", {Stage::kClosed, Stage::kAccepting, Stage::kDelivering}, Stage::kDelivered);
  if (m_eventHandler) {
    m_eventHandler->signal();
    m_wakeup->Post();
    m_eventHandler.reset();  // joins: the thread finishes its drain and ends
  }
  m_requests.ReleaseAllReaders();
}

void Router::StopAccepting() {
  Step("StopAccepting", {Stage::kDelivered}, Stage::kRefusing);
  m_gate.Close();
  m_gate.WaitUntilEmpty();  // no post waits in flow control any more
}

void Router::FreeWhatIsLeft() {
  Step("FreeWhatIsLeft", {Stage::kRefusing}, Stage::kClosed);
  // What is still queued was posted after the delivery thread took its last batch, events posted
  // from inside the Writes of that batch among them: freed undelivered. Delivering them would
  // let plug-ins that answer every Write with a new post keep the stop going.
  std::vector<CoreEvent> events;
  m_eventQueue.TakeAll(&events);
  for (const CoreEvent& event : events) {
    FreeBuffer(event.fields.data);
    m_eventQueue.Unreserve(EventQueue::Cost(event.fields.dataSize));
  }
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
