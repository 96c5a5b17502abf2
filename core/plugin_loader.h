// Opening one plug-in file the way the core does, shared by the core's loader and the plug-in
// check tool so that both apply the same permission rule, the same library flags, the same
// symbol lookup and the same Load records.
#pragma once

#include <stdint.h>
#include <wx/string.h>

#include "core/plugin_record.h"
#include "core/tilo_plugin.h"

// The service often runs as root: code that anyone may replace is never loaded, and code that a
// group may replace is loaded with a warning. `what` ("file" or "directory") names the kind of
// path in the message. A path that cannot be examined passes: whoever opens it next reports what
// is wrong. Logs through wxLog; main thread.
bool PluginSafeToLoad(const wxString& path, const char* what);

// How far LoadPluginFile got.
enum class PluginLoadOutcome {
  kLoaded,      // "Load" returned 0 with loadError 0: the plug-in is in `plugin`
  kUnsafe,      // refused by the permission rule; not opened
  kNotOpened,   // the dynamic loader refused the file (the library layer has logged why)
  kNoLoad,      // the library exports no "Load": not a plug-in
  kLoadFailed,  // "Load" returned non-zero or set loadError; logged with both codes
};

// Checks the permission rule for `path`, opens the library with immediate binding and local
// symbols, looks up every entry, and calls "Load" with LoadArgs carrying `core` and `callback`.
// Fills `plugin` with the library, the entries, the PluginInfo as Load left it, Load's return
// value (`loadCode`) and its duration; on kLoaded the caller owns the open library through
// `plugin.library`, otherwise it has been closed again. `fileName` names the plug-in in messages.
// Main thread (the library layer logs).
PluginLoadOutcome LoadPluginFile(const wxString& path, const wxString& fileName, void* core,
                                 CoreCallbackFunc callback, PluginRecord& plugin);
