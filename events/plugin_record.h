// One row of the plug-in table: a loaded plug-in library and what the core knows of it.
// The Core owns the rows and the Router walks them; each row owns its library object and its
// call counter. Rows are written only while the Core starts (loader, Open pass) and stops; in
// between every thread reads them without a lock.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <wx/dynlib.h>
#include <wx/string.h>

#include <memory>

#include "events/call_counter.h"
#include "events/host_services.h"
#include "events/plugin_counters.h"
#include "tiloserver/tilo_plugin.h"

class PluginThread;

struct PluginRecord {
  // The loaded shared object. Walks that call entries skip a row without one.
  std::unique_ptr<wxDynamicLibrary> library;
  // Entries as the library exports them; null where it does not, and then never called.
  PluginLoadEntry load = nullptr;
  PluginUnloadEntry unload = nullptr;
  PluginOpenEntry open = nullptr;
  PluginCloseEntry close = nullptr;
  PluginReadEntry read = nullptr;
  PluginWriteEntry write = nullptr;
  PluginEntry seek = nullptr;  // looked up and kept, never called
  PluginIoctlEntry ioctl = nullptr;
  // Remembered addresses of the load-time IOCTL and the initial Read call threads; never
  // dereferenced (those threads free themselves).
  PluginThread* ioctlThread = nullptr;
  PluginThread* readThread = nullptr;
  // As "Load" left it.
  PluginInfo info{};
  // As the directory listing gave it, without the directory.
  wxString fileName;
  // The device and inode of the file the library was loaded from: one file under two names
  // (symlinks, hard links) is one library, loaded once.
  dev_t device = 0;
  ino_t inode = 0;
  // What "Load" returned.
  int32_t loadCode = 0;
  // What "Open" returned; 0 until then.
  int32_t openCode = 0;
  // Durations of the "Load" and "Open" calls in milliseconds (wall clock).
  int64_t loadTime = 0;
  int64_t openTime = 0;
  // The SDK version the plug-in was built with (TILO_SDK_VERSION's form); valid when hasSdkVersion.
  bool hasSdkVersion = false;
  uint32_t sdkVersion = 0;
  // The plug-in as the host functions (tilo_log, tilo_config) know it; from before "Load" until
  // "Unload" has returned. Null when the library's code could not be located.
  std::unique_ptr<HostRegistration> host;
  // Call threads running inside this plug-in; the library is unloaded only once none runs.
  std::unique_ptr<CallCounter> calls = std::make_unique<CallCounter>();
  // What the router counts of this plug-in; owned by the router's counter table. Null: not counted.
  PluginCounters* counters = nullptr;
};
