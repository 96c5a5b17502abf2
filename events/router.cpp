// The Router's lifecycle steps, its view of the plug-in table, and its buffer steps.
#include "events/router.h"

#include "events/payload_memory.h"

std::atomic<Router*> g_callbackTarget{nullptr};

Router::Router(std::vector<PluginRecord>& plugins) : m_plugins(plugins) {
  g_callbackTarget.store(this);
  UseServiceLog(true);
}

Router::~Router() {
  UseServiceLog(false);
  Router* self = this;
  g_callbackTarget.compare_exchange_strong(self, nullptr);
}

void Router::Open() {
  m_wakeup = std::make_unique<DeliveryWakeup>();
  m_throttled = false;
  m_startingThread = pthread_self();
  m_tableState.store(TableState::kLoading);
  m_gate.Open();
}

void Router::TableComplete() {
  m_tableState.store(TableState::kComplete, std::memory_order_release);
}

void Router::StartDelivery() {
  m_eventHandler = std::make_unique<EventHandlerThread>(*this);
  m_eventHandler->start();
}

void Router::StopDelivery() {
  if (!m_eventHandler) {
    return;
  }
  m_eventHandler->signal();
  m_wakeup->Post();
  m_eventHandler.reset();  // joins: the thread finishes its drain and ends
}

void Router::ReleaseAllReaders() {
  m_requests.ReleaseAllReaders();
}

void Router::TableClosing() {
  m_tableState.store(TableState::kClosing);
}

void Router::StopAccepting() {
  m_gate.Close();
  m_gate.WaitUntilEmpty();  // no post waits in flow control any more
}

void Router::FreeWhatIsLeft() {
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

bool Router::TableReadable() const {
  switch (m_tableState.load(std::memory_order_acquire)) {
    case TableState::kComplete:
      return true;
    case TableState::kLoading:
      return pthread_equal(pthread_self(), m_startingThread) != 0;
    case TableState::kClosing:
      break;
  }
  return false;
}

wxString Router::SenderName(uint32_t sender) const {
  if (TableReadable()) {
    for (const PluginRecord& plugin : m_plugins) {
      if (plugin.library && plugin.info.pluginId == sender) {
        return plugin.fileName;
      }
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
