// One row of the plug-in table: a loaded plug-in library and what the core knows of it through
// its lifecycle. The row owns its library object, its registration for the host functions and its
// route (what routing reads of it). The plug-in table owns the rows.
//
// Threads: written by the thread that loads, opens, closes and unloads the plug-ins; the route is
// read by other threads once the table has published it (see PluginTable), the rest only by that
// thread (and by readers it hands copies to).
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <wx/dynlib.h>

#include <memory>

#include "core/file_stamp.h"
#include "core/host_services.h"
#include "events/plugin_route.h"
#include "tiloserver/tilo_plugin.h"

struct PluginRow {
  // The loaded shared object. Lifecycle calls skip a row without one.
  std::unique_ptr<wxDynamicLibrary> library;
  // The lifecycle entries as the library exports them; null where it does not, and then never
  // called.
  PluginLoadEntry load = nullptr;
  PluginUnloadEntry unload = nullptr;
  PluginOpenEntry open = nullptr;
  PluginCloseEntry close = nullptr;
  PluginEntry seek = nullptr;  // looked up and kept, never called
  // The ID, masks, flags, routing entries, call threads and counters, and the file name.
  PluginRoute route;
  // The device and inode of the file the library was loaded from: one file under two names
  // (symlinks, hard links) is one library, loaded once.
  dev_t device = 0;
  ino_t inode = 0;
  // The plug-in file and its settings file as they were when it was loaded: a reload replaces
  // the plug-in when either differs.
  FileStamp file;
  FileStamp settings;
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
};
