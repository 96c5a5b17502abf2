// Starting the call threads of the plug-ins (Read calls and the load-time IOCTL), with the limit
// on Read calls running at once and the reports of the calls skipped.
#include <string.h>

#include "events/call_records.h"
#include "events/plugin_thread.h"
#include "events/post_rules.h"
#include "events/router.h"
#include "runtime/thread_log.h"

bool Router::StartRead(PluginRoute& plugin, const ReadArgs& args, PluginThread** marker) {
  CallCounter& calls = *plugin.calls;
  // A reader slower than its requests would otherwise gather threads until the system has no
  // room for any: the requests over the limit skip this plug-in's Read, as a failed payload copy
  // does, while the other plug-ins still get theirs.
  if (!calls.BeginRead()) {
    ReportSkippedReads(plugin, CallCounter::Skip::kBusy,
                       calls.CountSkip(CallCounter::Skip::kBusy, CallCounter::Clock::now()), "");
    return false;
  }
  // Each Read holds a copy of the request's payload while it runs: slow readers of large requests
  // would otherwise hold copies without end. A copy that does not fit skips the call the same way.
  const size_t reserved = args.data != nullptr ? args.dataSize : 0;
  if (!m_readCopies.Reserve(reserved)) {
    calls.EndRead();
    ReportSkippedReads(plugin, CallCounter::Skip::kNoRoom,
                       calls.CountSkip(CallCounter::Skip::kNoRoom, CallCounter::Clock::now()), "");
    return false;
  }
  PluginThread* thread =
      PluginThread::NewRead(m_requests, plugin.read, calls, args, m_readCopies, reserved);
  if (thread == nullptr) {
    m_readCopies.Unreserve(reserved);
    calls.EndRead();  // no memory for the payload copy: skipped
    return false;
  }
  if (marker != nullptr) {
    *marker = thread;  // only remembered, never used: the thread frees itself
  }
  int error = thread->Launch();
  if (error != 0) {
    if (marker != nullptr) {
      *marker = nullptr;
    }
    ReportSkippedReads(plugin, CallCounter::Skip::kNoThread,
                       calls.CountSkip(CallCounter::Skip::kNoThread, CallCounter::Clock::now()),
                       strerror(error));
    return false;
  }
  CountReadStarted(plugin.counters);
  return true;
}

void Router::StartLoadIoctl(PluginRoute& plugin) {
  plugin.calls->Begin();
  PluginThread* thread = PluginThread::NewLoadIoctl(m_requests, plugin.ioctl, *plugin.calls);
  plugin.ioctlThread = thread;
  int error = thread->Launch();
  if (error != 0) {
    plugin.ioctlThread = nullptr;
    LogAnyThread(wxLOG_Error,
                 wxString::Format("plugin %s load IOCTL skipped: no thread could be started (%s)",
                                  plugin.fileName, strerror(error)));
  }
}

void Router::StartInitialReads() {
  for (PluginRoute* plugin : m_routes.Current()) {
    if (TakesReads(plugin->info, plugin->read)) {
      StartRead(*plugin, MakeReadArgs(0, nullptr, 0), &plugin->readThread);
    }
  }
}

void Router::ReportSkippedReads(const PluginRoute& plugin, CallCounter::Skip why, uint64_t count,
                                const wxString& reason) {
  if (count == 0) {
    return;
  }
  wxString calls = count == 1 ? "Read call" : "Read calls";
  if (why == CallCounter::Skip::kBusy) {
    LogAnyThread(wxLOG_Warning,
                 wxString::Format("plugin %s %llu %s skipped: %d Read calls already running, the "
                                  "most one plug-in may have at once",
                                  plugin.fileName, static_cast<unsigned long long>(count), calls,
                                  TILO_READ_CALLS_MAX));
  } else if (why == CallCounter::Skip::kNoRoom) {
    LogAnyThread(wxLOG_Warning,
                 wxString::Format("plugin %s %llu %s skipped: the payload copies of running Read "
                                  "calls would take more than %llu bytes, the most they may take",
                                  plugin.fileName, static_cast<unsigned long long>(count), calls,
                                  static_cast<unsigned long long>(m_readCopies.Limit())));
  } else {
    LogAnyThread(wxLOG_Error,
                 wxString::Format("plugin %s %llu %s skipped: no thread could be started%s",
                                  plugin.fileName, static_cast<unsigned long long>(count), calls,
                                  reason.empty() ? wxString() : " (" + reason + ")"));
  }
}

void Router::ReportLastSkippedReads(PluginRoute& plugin) {
  for (CallCounter::Skip why :
       {CallCounter::Skip::kBusy, CallCounter::Skip::kNoRoom, CallCounter::Skip::kNoThread}) {
    ReportSkippedReads(plugin, why, plugin.calls->TakeUnreported(why), "");
  }
}
