/*
 * Each entry call builds its argument and result records with the sizes and versions the plug-in
 * expects and runs the entry through Timed. CallLoad and CallOpen store the code and time in the
 * row; CallClose and CallUnload leave the const row untouched and only return the outcome.
 * CloseLibrary drops the library first, then the host record.
 */
#include "core/entry_calls.h"

#include <wx/datetime.h>

namespace {

// Runs `call` and measures it as the core measures every lifecycle call: two wall-clock readings
// with millisecond resolution, right before and right after.
template <typename Call>
EntryOutcome Timed(Call call) {
  EntryOutcome outcome;
  wxDateTime before = wxDateTime::UNow();
  outcome.code = call();
  // The time is the difference of the two readings, converted from wxLongLong to the int64 the
  // outcome keeps.
  outcome.milliseconds = (wxDateTime::UNow() - before).GetMilliseconds().GetValue();
  return outcome;
}

}  // namespace

void CallLoad(PluginRow& plugin, void* core, CoreCallbackFunc callback) {
  LoadArgs args{TILO_LOAD_ARGS_SIZE, TILO_LOAD_ARGS_VERSION, core, callback};
  PluginInfo& info = plugin.route.info;
  // The info is reset, so nothing from an earlier Load of this row survives; only its size and
  // version are set before the call.
  info = PluginInfo{};
  info.size = TILO_PLUGIN_INFO_SIZE;
  info.version = TILO_RECORD_VERSION;
  EntryOutcome outcome = Timed([&] { return plugin.load(&args, &info); });
  plugin.loadCode = outcome.code;
  plugin.loadTime = outcome.milliseconds;
}

std::optional<EntryOutcome> CallOpen(PluginRow& plugin) {
  // A missing Open returns nullopt before the timing, so openCode and openTime keep whatever the
  // row held.
  if (plugin.open == nullptr) {
    return std::nullopt;
  }
  OpenArgs args{TILO_OPEN_ARGS_SIZE, TILO_RECORD_VERSION, 0, 0, 0};
  OpenResult result{TILO_OPEN_RESULT_SIZE, TILO_RECORD_VERSION, 0, 0};
  EntryOutcome outcome = Timed([&] { return plugin.open(&args, &result); });
  plugin.openCode = outcome.code;
  plugin.openTime = outcome.milliseconds;
  return outcome;
}

std::optional<EntryOutcome> CallClose(const PluginRow& plugin) {
  if (plugin.close == nullptr) {
    return std::nullopt;
  }
  CloseArgs args{TILO_CLOSE_ARGS_SIZE, TILO_RECORD_VERSION, 0};
  CloseResult result{TILO_CLOSE_RESULT_SIZE, TILO_RECORD_VERSION, 0};
  return Timed([&] { return plugin.close(&args, &result); });
}

std::optional<EntryOutcome> CallUnload(const PluginRow& plugin) {
  if (plugin.unload == nullptr) {
    return std::nullopt;
  }
  UnloadArgs args{TILO_UNLOAD_ARGS_SIZE, TILO_RECORD_VERSION};
  UnloadResult result{TILO_UNLOAD_RESULT_SIZE, TILO_RECORD_VERSION, 0};
  return Timed([&] { return plugin.unload(&args, &result); });
}

void CloseLibrary(PluginRow& plugin) {
  plugin.library.reset();
  plugin.host.reset();
}
