// Starting the call threads of the plug-ins (Read calls and the load-time IOCTL), with the limit
// on Read calls running at once and the reports of the calls skipped.
#include <stdint.h>
#include <string.h>

#include "events/call_records.h"
#include "events/plugin_thread.h"
#include "events/post_rules.h"
#include "events/router.h"
#include "runtime/thread_log.h"

bool Router::StartRead(PluginRoute& plugin, const ReadArgs& args, size_t share,
                       PluginThread** marker) {
  CallCounter& calls = *plugin.calls;
  auto skip = [&](CallCounter::Skip why, const wxString& reason) {
    CountReadSkipped(plugin.counters, static_cast<size_t>(why));
    ReportSkippedReads(plugin, why, calls.CountSkip(why, CallCounter::Clock::now()), reason);
    return false;
  };
  // A reader slower than its requests would otherwise gather threads until the system has no
  // room for any, and hold payload copies without end: the requests over its limit or its share
  // of the copies' bound skip this plug-in's Read, as a failed payload copy does, while the other
  // plug-ins still get theirs.
  const size_t reserved = args.data != nullptr ? args.dataSize : 0;
  if (std::optional<CallCounter::Skip> why = calls.BeginRead(reserved, share)) {
    return skip(*why, "");
  }
  if (!m_readCopies.Reserve(reserved)) {
    calls.EndRead(reserved);
    return skip(CallCounter::Skip::kNoRoom, "");
  }
  PluginThread* thread =
      PluginThread::NewRead(m_requests, plugin.read, calls, args, m_readCopies, reserved);
  if (thread == nullptr) {
    m_readCopies.Unreserve(reserved);
    calls.EndRead(reserved);  // no memory for the payload copy: skipped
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
    return skip(CallCounter::Skip::kNoThread, strerror(error));
  }
  CountReadStarted(plugin.counters);
  return true;
}

size_t Router::ReadCopyShare(const RouteTable::List& routes) const {
  size_t readers = 0;
  for (const PluginRoute* plugin : routes) {
    readers += TakesReads(plugin->info, plugin->read) ? 1 : 0;
  }
  return m_readCopies.Limit() / (readers != 0 ? readers : 1);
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
      StartRead(*plugin, MakeReadArgs(0, nullptr, 0), SIZE_MAX, &plugin->readThread);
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
                 wxString::Format("plugin %s %llu %s skipped: the payload copies of its running "
                                  "Read calls would take more than its share of the %llu bytes "
                                  "that Read copies may take (the bound shared by every reader)",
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
