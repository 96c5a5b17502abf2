// The host functions a plug-in may call (tilo_log, tilo_config, tilo_config_path,
// tilo_config_key, and the metric and health functions; declared in the SDK header, defined in
// host_services.cpp and exported by every executable that loads plug-ins), and the registry
// through which they know which plug-in calls them.
//
// A plug-in never names itself in these calls: the functions take the address their call returns
// to and look it up among the address ranges of the loaded plug-in libraries, which are noted
// when a library is registered. The lookup holds only the registry's own lock, never the dynamic
// loader's, so a plug-in thread may log while the main thread opens or closes other libraries.
//
// A HostRegistration is made by the loader right after the library is opened and before "Load"
// is called, and destroyed after "Unload" has returned (or once the plug-in is refused): the
// registered HostPlugin, and every string the functions hand out from it, lives exactly as long
// as the registration. Any thread may call the functions; registrations are made and destroyed
// on the thread that loads and unloads plug-ins.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/plugin_metrics.h"

// What the host functions know of one plug-in. Everything but pluginId is constant once
// registered; pluginId is set when "Load" has returned.
struct HostPlugin {
  std::string fileName;    // as in the service's own lines, without the directory
  std::string configPath;  // plugins/<name>.conf, whether or not it exists
  std::map<std::string, std::string> settings;
  // The keys of `settings` in order, for tilo_config_key; filled in by HostRegistration::Register.
  std::vector<const char*> settingKeys;
  std::atomic<bool> idKnown{false};
  std::atomic<uint32_t> pluginId{0};
  // What the plug-in reports of itself (tilo_metric_*, tilo_health); any thread. They live as long
  // as this object, which readers may keep beyond the registration.
  PluginMetricTable metrics;
  PluginHealth health;
};

// Where the lines of tilo_log go. `level` is a wxLogLevel; `text` is the whole line, already
// tagged and cleaned. Any thread.
using HostLogSink = void (*)(unsigned long level, const std::string& text);

class HostRegistration {
 public:
  // Registers `plugin` as the plug-in whose code is the library `libraryHandle` (a dlopen
  // handle). Null when the library's address ranges cannot be found (then the plug-in's calls
  // are not recognised; nothing else changes).
  static std::unique_ptr<HostRegistration> Register(void* libraryHandle,
                                                    std::shared_ptr<HostPlugin> plugin);
  // Unregisters: from here on calls from the library are no longer recognised.
  ~HostRegistration();
  HostRegistration(const HostRegistration&) = delete;
  HostRegistration& operator=(const HostRegistration&) = delete;

  HostPlugin& plugin() { return *m_plugin; }
  // The same, for a reader that keeps it beyond the registration (its figures, its health).
  std::shared_ptr<HostPlugin> shared() const { return m_plugin; }
  // The plug-in whose library holds `address`, or null. Any thread.
  static std::shared_ptr<HostPlugin> Find(const void* address);
  // True when `address` lies in the library's mapped segments.
  bool Contains(const void* address) const;

 private:
  HostRegistration(std::shared_ptr<HostPlugin> plugin,
                   std::vector<std::pair<uintptr_t, uintptr_t>> ranges);

  // Constant after construction.
  const std::shared_ptr<HostPlugin> m_plugin;
  const std::vector<std::pair<uintptr_t, uintptr_t>> m_ranges;  // [begin, end) of each segment
};

// The service's log may be used (true) or not any more (false); calls pair up. The Core says so
// for its lifetime. Meanwhile tilo_log's lines go to the service's log; before and after, they
// go straight to standard error, so that a plug-in may log at any time, even from a static
// destructor run at the process's exit. Any thread.
void UseServiceLog(bool use);

// Replaces where tilo_log's lines go (the check tool prints them itself); null restores the
// service's log (LogAnyThread). Any thread; a line being logged meanwhile goes to either.
void SetHostLogSink(HostLogSink sink);

// The line tilo_log makes of a formatted text: "plugin <file> <ID>: <text>", control characters
// turned into spaces, trailing newlines dropped. `plugin` may be null (a caller that is not a
// loaded plug-in). Any thread.
std::string HostLogLine(const HostPlugin* plugin, const std::string& text);
