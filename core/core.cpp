#include "core/core.h"

#include <algorithm>
#include <numeric>

#include "events/payload_memory.h"
#include "runtime/pt_basics.h"

std::atomic<Core*> g_callbackTarget{nullptr};

Core::Core(const wxFileName& executable) : m_executable(executable) {
  g_callbackTarget.store(this);
}

Core::~Core() {
  Core* self = this;
  g_callbackTarget.compare_exchange_strong(self, nullptr);
}

bool Core::Start() {
  m_wakeup = std::make_unique<pt::trigger>(true, false);
  m_plugins.clear();
  m_memoryLow = false;
  m_lowMemoryTime = 0;
  m_lowMemoryElapsed = 0;
  m_startingThread = pthread_self();
  m_tableState.store(TableState::kLoading);
  m_gate.Open();
  LoadPlugins();
  m_tableState.store(TableState::kComplete, std::memory_order_release);
  PublishModuleStatus();
  StartEventHandler();
  StartScheduler();
  return true;
}

void Core::Stop() {
  StopScheduler();
  StopEventHandler();
  // Delivery has ended, so nothing frees a reader's pending answer any more: a reader blocked in
  // flow control is woken and refused now, before a Close may wait for its Read, and no reader
  // waits from now on.
  m_requests.ReleaseAllReaders();
  ClosePlugins();
  StopAccepting();
  UnloadPlugins();
  FreeQueuedEvents();
  FreeHeldBuffers();
  m_wakeup.reset();
}

void Core::OpenPlugins() {
  for (PluginRecord& plugin : m_plugins) {
    if (!plugin.library || plugin.open == nullptr) {
      continue;
    }
    OpenArgs args{TILO_OPEN_ARGS_SIZE, TILO_RECORD_VERSION, 0, 0, 0};
    OpenResult result{TILO_OPEN_RESULT_SIZE, TILO_RECORD_VERSION, 0, 0};
    wxDateTime before = wxDateTime::UNow();
    int32_t code = plugin.open(&args, &result);
    plugin.openTime = (wxDateTime::UNow() - before).GetMilliseconds().GetValue();
    plugin.openCode = code;
  }
}

int Core::StartEventHandler() {
  m_eventHandler = std::make_unique<EventHandlerThread>(*this);
  m_eventHandler->start();
  return 1;
}

int Core::StopEventHandler() {
  if (!m_eventHandler) {
    return 1;
  }
  m_eventHandler->signal();
  m_wakeup->post();
  m_eventHandler.reset();  // joins: the thread finishes its drain and ends
  return 1;
}

void Core::WaitForWork(const pt::thread& deliverer) {
  // Posts often come in bursts: look again for a few microseconds before going to sleep.
  for (int spin = 0; spin < 256 && !m_eventQueue.HasEvents(); ++spin) {
    pt::cpurelax();
  }
  // Say "idle" first, then look once more: a poster either sees the flag and wakes this thread,
  // or pushed before the look and is found by it.
  m_deliveryIdle.store(true);
  if (!m_eventQueue.HasEvents() && !deliverer.is_signaled()) {
    m_wakeup->wait();
  }
  m_deliveryIdle.store(false);
}

int Core::StartInitialRead(PluginRecord& plugin) {
  if (plugin.read == nullptr) {
    return 1;
  }
  ReadArgs args{};
  args.size = TILO_READ_ARGS_SIZE;
  args.version = TILO_RECORD_VERSION;
  args.onCallThread = 1;
  StartRead(plugin, args, &plugin.readThread);
  return 1;
}

int Core::ClosePlugins() {
  m_tableState.store(TableState::kClosing);
  m_closeOrder.resize(m_plugins.size());
  std::iota(m_closeOrder.begin(), m_closeOrder.end(), 0);
  std::stable_sort(m_closeOrder.begin(), m_closeOrder.end(), [this](size_t a, size_t b) {
    return m_plugins[a].info.interestMask[5] > m_plugins[b].info.interestMask[5];
  });
  for (size_t index : m_closeOrder) {
    PluginRecord& plugin = m_plugins[index];
    if (!plugin.library) {
      continue;
    }
    plugin.readThread = nullptr;
    // A Read whose thread has not yet called in is skipped from here on.
    plugin.calls->BeginClose();
    if (plugin.close != nullptr) {
      CloseArgs args{TILO_CLOSE_ARGS_SIZE, TILO_RECORD_VERSION, 0};
      CloseResult result{TILO_CLOSE_RESULT_SIZE, TILO_RECORD_VERSION, 0};
      plugin.close(&args, &result);
    }
  }
  return 1;
}

void Core::StopAccepting() {
  m_gate.Close();
  m_gate.WaitUntilEmpty();  // no post waits in flow control any more
}

int Core::UnloadPlugins() {
  for (size_t index : m_closeOrder) {
    PluginRecord& plugin = m_plugins[index];
    if (!plugin.library) {
      continue;
    }
    // Unload is the last call and the library goes right after it: no call thread may still
    // run inside it.
    plugin.calls->WaitIdle();
    ReportLastSkippedReads(plugin);
    plugin.ioctlThread = nullptr;
    if (plugin.unload != nullptr) {
      UnloadArgs args{TILO_UNLOAD_ARGS_SIZE, TILO_RECORD_VERSION};
      UnloadResult result{TILO_UNLOAD_RESULT_SIZE, TILO_RECORD_VERSION, 0};
      plugin.unload(&args, &result);
    }
    plugin.library.reset();
  }
  m_closeOrder.clear();
  m_plugins.clear();
  return 1;
}

void Core::FreeQueuedEvents() {
  // What is still queued was posted after the delivery thread took its last batch, events posted
  // from inside the Writes of that batch among them: freed undelivered. Delivering them would
  // let plug-ins that answer every Write with a new post keep the stop going.
  std::deque<CoreEvent> events;
  m_eventQueue.TakeAll(&events);
  for (const CoreEvent& event : events) {
    FreeBuffer(event.fields.data);
    m_eventQueue.Unreserve(EventQueue::Cost(event.fields.dataSize));
  }
}

void Core::FreeHeldBuffers() {
  for (void* buffer : m_holds.TakeAll()) {
    FreeBuffer(buffer);
  }
}
