#include "events/plugin_thread.h"

#include <atomic>

#include "events/call_counter.h"
#include "events/call_records.h"
#include "events/payload_memory.h"
#include "events/read_copies.h"
#include "events/request_registry.h"

namespace {

std::atomic<void (*)()> g_beforeReadHook{nullptr};

}  // namespace

PluginThread::PluginThread(RequestRegistry& requests, CallCounter& calls)
    : pt::thread(true), m_requests(requests), m_calls(calls) {}

PluginThread* PluginThread::NewRead(RequestRegistry& requests, PluginReadEntry entry,
                                    CallCounter& calls, const ReadArgs& args, ReadCopies& copies,
                                    size_t reserved) {
  void* copy = nullptr;
  if (args.data != nullptr) {
    copy = payload::Copy(args.data, args.dataSize);
    if (copy == nullptr) {
      return nullptr;
    }
  }
  auto* thread = new PluginThread(requests, calls);
  thread->m_read = entry;
  thread->m_readArgs = args;
  thread->m_readArgs.data = copy;
  thread->m_copies = &copies;
  thread->m_reserved = reserved;
  thread->m_readResult = MakeReadResult();
  return thread;
}

PluginThread* PluginThread::NewLoadIoctl(RequestRegistry& requests, PluginIoctlEntry entry,
                                         CallCounter& calls) {
  auto* thread = new PluginThread(requests, calls);
  thread->m_ioctl = entry;
  EventIoctlCall call = MakeLoadIoctlCall();
  thread->m_ioctlArgs = call.args;
  thread->m_ioctlResult = call.result;
  return thread;
}

int PluginThread::Launch() {
  int error = try_start();
  if (error != 0) {
    Finish();  // never ran: nothing registered it as a reader
    delete this;
  }
  return error;
}

void PluginThread::SetBeforeReadHookForTest(void (*hook)()) {
  g_beforeReadHook.store(hook);
}

void PluginThread::run() {
  if (m_read != nullptr) {
    if (void (*hook)() = g_beforeReadHook.load()) {
      hook();
    }
    // Registered as a reader first, so that entering is the last step before the call.
    m_requests.TrackReader(m_readArgs.requestKey, get_handle(), true);
    // The request may have passed the table just before the stop: once Close has begun, no
    // Read of the plug-in may begin.
    CallCounter::Clock::time_point entered;
    m_entered = true;
    if (!m_calls.EnterRead(&entered)) {
      return;
    }
    m_read(&m_readArgs, &m_readResult);
    m_calls.LeaveRead(entered);
  } else {
    m_ioctl(&m_ioctlArgs, &m_ioctlResult);
  }
}

void PluginThread::cleanup() {
  if (m_read != nullptr) {
    m_requests.TrackReader(m_readArgs.requestKey, get_handle(), false);
  }
  Finish();
}

void PluginThread::Finish() {
  if (m_read != nullptr) {
    payload::Free(const_cast<void*>(m_readArgs.data));
    m_readArgs.data = nullptr;
    m_copies->Unreserve(m_reserved);
    // Last use of the plug-in: from here on its library may go.
    m_calls.EndRead(m_reserved, m_entered);
  } else {
    m_calls.End();
  }
}
