// PostEvent, the routing step behind the plug-in callback, and the buffer steps it shares with
// the delivery and call threads.
#include "core/core.h"
#include "events/match.h"
#include "events/payload_memory.h"

namespace {

bool IsStreamEvent(const CoreEventFields& fields) {
  return (fields.type & TILO_TYPE_SELECTOR_0) != 0 &&
         (fields.eventClass & TILO_EVENT_CLASS_STREAM) != 0;
}

}  // namespace

extern "C" int32_t CoreCallback(const CoreEvent* event, CoreEventResult* result) {
  if (event == nullptr || result == nullptr) {
    return 0;  // nothing to read, or nowhere to answer
  }
  Core* core = g_callbackTarget.load();
  if (core == nullptr) {
    result->resultCode = TILO_RESULT_REFUSED;
    return 0;
  }
  return core->PostEvent(*event, *result);
}

int32_t Core::PostEvent(const CoreEvent& event, CoreEventResult& result) {
  if (!m_gate.Enter()) {
    result.resultCode = TILO_RESULT_REFUSED;
    return 0;
  }
  const CoreEventFields& fields = event.fields;
  if (fields.type == TILO_TYPE_RELEASE) {
    Release(event, result);
  } else if (fields.senderId != TILO_NO_SENDER) {
    Queue(event, result);
  } else if (fields.type == TILO_TYPE_CANCEL) {
    Cancel(event, result);
  } else {
    Broadcast(event, result);
  }
  m_gate.Leave();
  return 0;
}

void Core::Release(const CoreEvent& event, CoreEventResult& result) {
  if (ReleaseHold(event.fields.data, event.fields.senderId)) {
    FreeBuffer(event.fields.data);
  }
  m_wakeup->post();
  result.resultCode = TILO_RESULT_DONE;
}

void Core::Queue(const CoreEvent& event, CoreEventResult& result) {
  const CoreEventFields& fields = event.fields;
  bool stream = IsStreamEvent(fields);
  if (stream) {
    bool start = fields.body[TILO_SEQUENCE_START_INDEX] == 1;
    int32_t code = m_sequences.Admit(fields.senderId, start, m_memoryLow.load());
    if (code != TILO_RESULT_DONE) {
      result.resultCode = code;
      return;
    }
  }

  CoreEvent queued = event;
  void* copy = nullptr;
  if (fields.data != nullptr && fields.dataSize != 0) {
    copy = payload::Copy(fields.data, fields.dataSize);
    if (copy == nullptr) {
      if (stream) {
        m_sequences.Close(fields.senderId);
      }
      result.resultCode = TILO_RESULT_NO_MEMORY;
      return;
    }
  }
  queued.fields.data = copy;
  queued.fields.dataSize = copy != nullptr ? fields.dataSize : 0;

  if (fields.requestKey != 0) {
    // An answer to a request: only from a thread serving one, and one payload in flight at a time.
    ReaderEntry* reader = m_requests.FindReader(fields.requestKey, pthread_self());
    if (reader != nullptr && copy != nullptr) {
      if (!m_requests.TakeSlot(reader, copy)) {
        reader = nullptr;  // the Core is stopping: nothing would ever free the pending buffer
      }
    }
    if (reader == nullptr) {
      payload::Free(copy);
      result.resultCode = TILO_RESULT_REFUSED;
      return;
    }
  }

  // The delivery thread takes the whole queue and drains until it finds it empty: only a
  // thread that has said it is going to sleep needs the wake-up (see WaitForWork).
  m_eventQueue.Push(queued);
  if (m_deliveryIdle.load()) {
    m_wakeup->post();
  }
  result.resultCode = TILO_RESULT_DONE;
}

void Core::Cancel(const CoreEvent& event, CoreEventResult& result) {
  m_requests.Cancel(event.fields.requestKey);
  m_wakeup->post();
  result.resultCode = TILO_RESULT_DONE;
}

bool Core::TableReadable() const {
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

void Core::Broadcast(const CoreEvent& event, CoreEventResult& result) {
  const CoreEventFields& fields = event.fields;
  m_requests.Revive(fields.requestKey);
  uint32_t match = RequestMatchValue(fields.eventClass);
  if (TableReadable()) {
    for (PluginRecord& plugin : m_plugins) {
      if (!plugin.library || plugin.info.acceptsRead == 0 || plugin.read == nullptr ||
          !InterestMatches(plugin.info, fields.type, match)) {
        continue;
      }
      ReadArgs args{};
      args.size = TILO_READ_ARGS_SIZE;
      args.version = TILO_RECORD_VERSION;
      args.onCallThread = 1;
      // Without a payload there is nothing to measure: the size says 0, as in a queued event.
      args.dataSize = fields.data != nullptr ? fields.dataSize : 0;
      args.data = fields.data;
      args.requestKey = fields.requestKey;
      StartRead(plugin, args);
    }
  }
  m_wakeup->post();
  result.resultCode = TILO_RESULT_DONE;
}

void Core::AddHold(const void* buffer, uint32_t holder) {
  m_holds.Add(const_cast<void*>(buffer), holder);
}

bool Core::ReleaseHold(const void* buffer, uint32_t holder) {
  return m_holds.Release(const_cast<void*>(buffer), holder);
}

void Core::FreeBuffer(const void* buffer) {
  void* block = const_cast<void*>(buffer);
  payload::Free(block);
  m_requests.BufferFreed(block);
}

void Core::TrackReader(uint32_t requestKey, pthread_t thread, bool add) {
  m_requests.TrackReader(requestKey, thread, add);
}
