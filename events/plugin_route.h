// What routing knows of one loaded plug-in: its ID, masks and flags as "Load" left them, the
// entries the Router calls (Read, Write, IOCTL), its call threads and its counters, and its file
// name for log lines. The plug-in's lifecycle row (core/) holds it; the Router reaches it through
// the routes the plug-in table publishes (RouteTable) and never writes a field but the two thread
// marks.
//
// Threads: filled by the thread that loads the plug-in before the route is published, and not
// changed afterwards while the Router may walk it but for `retired` and `missed`; `calls` and
// `counters` are thread-safe.
#pragma once

#include <wx/string.h>

#include <atomic>
#include <memory>

#include "events/call_counter.h"
#include "events/plugin_counters.h"
#include "tiloserver/tilo_plugin.h"

class PluginThread;

struct PluginRoute {
  // As "Load" left it: the ID, the interest masks, acceptsRead, acceptsWrite and loadIoctl.
  PluginInfo info{};
  // Entries as the library exports them; null where it does not, and then never called.
  PluginReadEntry read = nullptr;
  PluginWriteEntry write = nullptr;
  PluginIoctlEntry ioctl = nullptr;
  // As the directory listing gave it, without the directory.
  wxString fileName;
  // Call threads running inside this plug-in; the library is unloaded only once none runs.
  std::unique_ptr<CallCounter> calls = std::make_unique<CallCounter>();
  // What the router counts of this plug-in; owned by the router's counter table. Null: not counted.
  PluginCounters* counters = nullptr;
  // Remembered addresses of the load-time IOCTL and the initial Read call threads; never
  // dereferenced (those threads free themselves).
  PluginThread* ioctlThread = nullptr;
  PluginThread* readThread = nullptr;
  // Set by a reload that takes the plug-in out (removed or replaced): from then on the delivery
  // walk calls it no more and counts in `missed` the events it would have called it with, and
  // requests skip it. Written by the reloading thread; read by the delivery thread and posts.
  std::atomic<bool> retired{false};
  std::atomic<uint64_t> missed{0};  // the delivery thread's, while retired
};
