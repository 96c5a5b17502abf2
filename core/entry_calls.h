// The lifecycle calls into one plug-in (Load, Open, Close, Unload) made the one way the core makes
// them: the records filled as the core fills them, the call timed on the wall clock in
// milliseconds, a missing entry skipped. Shared by the Core and the plug-in check tool, so that
// both hand a plug-in the same bytes; each reports the outcome in its own words. Every function
// runs on the thread that starts or stops the plug-in (the main thread in the service).
#pragma once

#include <stdint.h>

#include <optional>

#include "core/plugin_row.h"

// What one entry call returned and how long it took (milliseconds, wall clock).
struct EntryOutcome {
  int32_t code = 0;
  int64_t milliseconds = 0;
};

// Calls Load, which every plug-in exports, with a LoadArgs carrying `core` and `callback` and a
// PluginInfo zeroed but for its size and version, and records the outcome in the row: `info` as
// Load left it, `loadCode`, `loadTime`.
void CallLoad(PluginRow& plugin, void* core, CoreCallbackFunc callback);

// Calls Open when the plug-in exports it and records the outcome in the row (`openCode`,
// `openTime`). Nothing when it does not: the row keeps code 0 and time 0.
std::optional<EntryOutcome> CallOpen(PluginRow& plugin);

// Calls Close when the plug-in exports it.
std::optional<EntryOutcome> CallClose(const PluginRow& plugin);

// Calls Unload, the plug-in's last call, when the plug-in exports it. REQUIRES: no call thread
// runs inside the plug-in any more: its library goes next (CloseLibrary).
std::optional<EntryOutcome> CallUnload(const PluginRow& plugin);

// Closes the plug-in's library and drops its registration for the host functions; the entries
// must not be called afterwards. REQUIRES: Unload has returned, or Load failed.
void CloseLibrary(PluginRow& plugin);
