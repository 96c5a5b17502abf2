// The host functions for plug-ins and the registry of the libraries they are called from.
#include "core/host_services.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>

#include "runtime/file_names.h"
#include "runtime/mutex.h"
#include "runtime/thread_log.h"
#include "tiloserver/tilo_plugin.h"

namespace {

// Longest text of one tilo_log line, before the tag; longer texts are cut and end in "...".
const size_t kMaxLogText = 4000;

// The registered plug-ins. Never destroyed: a plug-in's code may call in while the process exits
// (the static destructor of a library the dynamic loader never unloads, a thread of its own).
struct Registry {
  pt::Mutex mutex;
  std::vector<const HostRegistration*> registrations GUARDED_BY(mutex);
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// How many routers exist. The service's log (wx) is used only meanwhile: the application
// creates its Core once wx is set up and destroys it before wx is torn down, and a line logged
// through wx after that would crash the process.
std::atomic<int> g_serviceLogUsers{0};

void LogToService(unsigned long level, const std::string& text) {
  // The service shows debug lines, its own and the plug-ins', only with --verbose; the flag is set
  // once, from the command line, before any plug-in is loaded.
  if (level == wxLOG_Debug && !wxLog::GetVerbose()) {
    return;
  }
  if (g_serviceLogUsers.load() == 0) {
    // Straight to standard error, with nothing that may have been torn down already.
    std::string line = text + "\n";
    for (size_t done = 0; done < line.size();) {
      ssize_t written = write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        break;
      }
      done += static_cast<size_t>(written);
    }
    return;
  }
  LogAnyThread(level, FileNameFromBytes(text));
}

std::atomic<HostLogSink> g_logSink{LogToService};

struct RangeSearch {
  uintptr_t base;
  const char* name;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
};

int CollectRanges(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<RangeSearch*>(data);
  if (info->dlpi_addr != search->base || info->dlpi_name == nullptr ||
      strcmp(info->dlpi_name, search->name) != 0) {
    return 0;
  }
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD && header.p_memsz != 0) {
      uintptr_t begin = info->dlpi_addr + header.p_vaddr;
      search->ranges.emplace_back(begin, begin + header.p_memsz);
    }
  }
  return 1;
}

// Where to cut `text` so that it keeps at most `limit` bytes without splitting a UTF-8
// character: a cut that would fall on a continuation byte moves back to the start of its
// character. Only the three bytes a character may continue over are looked at: text that is not
// UTF-8 there is cut at the limit.
size_t Utf8CutBefore(const std::string& text, size_t limit) {
  if (text.size() <= limit) {
    return text.size();
  }
  for (size_t back = 0; back < 4 && back < limit; ++back) {
    auto byte = static_cast<unsigned char>(text[limit - back]);
    if ((byte & 0xC0) != 0x80) {
      return limit - back;
    }
  }
  return limit;
}

unsigned long LevelFor(int level) {
  if (level <= TILO_LOG_ERROR) {
    return wxLOG_Error;
  }
  switch (level) {
    case TILO_LOG_WARNING:
      return wxLOG_Warning;
    case TILO_LOG_INFO:
      return wxLOG_Message;  // the level of the service's own informational lines
    default:
      return wxLOG_Debug;
  }
}

}  // namespace

std::unique_ptr<HostRegistration> HostRegistration::Register(void* libraryHandle,
                                                             std::shared_ptr<HostPlugin> plugin) {
  link_map* map = nullptr;
  if (libraryHandle == nullptr || dlinfo(libraryHandle, RTLD_DI_LINKMAP, &map) != 0 ||
      map == nullptr || map->l_name == nullptr) {
    return nullptr;
  }
  plugin->settingKeys.clear();
  for (const auto& entry : plugin->settings) {
    plugin->settingKeys.push_back(entry.first.c_str());
  }
  RangeSearch search{static_cast<uintptr_t>(map->l_addr), map->l_name, {}};
  dl_iterate_phdr(CollectRanges, &search);
  if (search.ranges.empty()) {
    return nullptr;
  }
  std::unique_ptr<HostRegistration> registration(
      new HostRegistration(std::move(plugin), std::move(search.ranges)));
  Registry& registry = TheRegistry();
  pt::MutexLock lock(registry.mutex);
  registry.registrations.push_back(registration.get());
  return registration;
}

HostRegistration::HostRegistration(std::shared_ptr<HostPlugin> plugin,
                                   std::vector<std::pair<uintptr_t, uintptr_t>> ranges)
    : m_plugin(std::move(plugin)), m_ranges(std::move(ranges)) {}

HostRegistration::~HostRegistration() {
  Registry& registry = TheRegistry();
  pt::MutexLock lock(registry.mutex);
  registry.registrations.erase(
      std::remove(registry.registrations.begin(), registry.registrations.end(), this),
      registry.registrations.end());
}

bool HostRegistration::Contains(const void* address) const {
  auto value = reinterpret_cast<uintptr_t>(address);
  for (const auto& range : m_ranges) {
    if (value >= range.first && value < range.second) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<HostPlugin> HostRegistration::Find(const void* address) {
  Registry& registry = TheRegistry();
  pt::MutexLock lock(registry.mutex);
  for (const HostRegistration* registration : registry.registrations) {
    if (registration->Contains(address)) {
      return registration->m_plugin;
    }
  }
  return nullptr;
}

void UseServiceLog(bool use) {
  g_serviceLogUsers.fetch_add(use ? 1 : -1);
}

void SetHostLogSink(HostLogSink sink) {
  g_logSink.store(sink != nullptr ? sink : LogToService);
}

std::string HostLogLine(const HostPlugin* plugin, const std::string& text) {
  std::string line;
  if (plugin == nullptr) {
    line = "tilo_log outside any loaded plug-in: ";
  } else {
    char id[16] = "ID ?";
    if (plugin->idKnown.load()) {
      snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(plugin->pluginId.load()));
    }
    line = "plugin " + plugin->fileName + " " + id + ": ";
  }
  size_t length = text.size();
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
    --length;
  }
  for (size_t i = 0; i < length; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // One call, one line: a newline inside could pass for a line of the service's own.
    line += (byte < 0x20 || byte == 0x7F) ? ' ' : text[i];
  }
  return line;
}

// The exported functions. Each takes its own return address first: that is the plug-in's code.

extern "C" __attribute__((visibility("default"))) void tilo_log(int level, const char* format,
                                                                ...) {
  const void* caller = __builtin_return_address(0);
  if (format == nullptr) {
    return;
  }
  std::string text(256, '\0');
  va_list args;
  va_start(args, format);
  int length = vsnprintf(&text[0], text.size(), format, args);
  va_end(args);
  if (length < 0) {
    return;
  }
  // A text over the limit is formatted one byte past it, so that the cut can tell whether it
  // falls inside a character.
  const size_t kept = std::min(static_cast<size_t>(length), kMaxLogText + 1);
  if (kept >= text.size()) {
    text.resize(kept + 1);
    va_start(args, format);
    vsnprintf(&text[0], text.size(), format, args);
    va_end(args);
  }
  text.resize(kept);
  if (kept > kMaxLogText) {
    text.resize(Utf8CutBefore(text, kMaxLogText));
    text += "...";
  }
  std::shared_ptr<HostPlugin> plugin = HostRegistration::Find(caller);
  g_logSink.load()(LevelFor(level), HostLogLine(plugin.get(), text));
}

extern "C" __attribute__((visibility("default"))) const char* tilo_config(const char* key) {
  std::shared_ptr<HostPlugin> plugin = HostRegistration::Find(__builtin_return_address(0));
  if (plugin == nullptr || key == nullptr) {
    return nullptr;
  }
  auto found = plugin->settings.find(key);
  // The registration keeps the HostPlugin, and so the string, until the plug-in's Unload has
  // returned.
  return found == plugin->settings.end() ? nullptr : found->second.c_str();
}

extern "C" __attribute__((visibility("default"))) const char* tilo_config_path(void) {
  std::shared_ptr<HostPlugin> plugin = HostRegistration::Find(__builtin_return_address(0));
  return plugin == nullptr ? nullptr : plugin->configPath.c_str();
}

// ---- Settings keys ----

extern "C" __attribute__((visibility("default"))) const char* tilo_config_key(unsigned index) {
  std::shared_ptr<HostPlugin> plugin = HostRegistration::Find(__builtin_return_address(0));
  if (plugin == nullptr || index >= plugin->settingKeys.size()) {
    return nullptr;
  }
  return plugin->settingKeys[index];
}

namespace {

TiloMetric* RegisterMetric(const void* caller, MetricKind kind, const char* name,
                           const char* labels, const char* help) {
  std::shared_ptr<HostPlugin> plugin = HostRegistration::Find(caller);
  const char* function = kind == MetricKind::kCounter ? "tilo_metric_counter" : "tilo_metric_gauge";
  std::string problem = "the caller is no loaded plug-in";
  TiloMetric* metric =
      plugin != nullptr ? plugin->metrics.Register(kind, name, labels, help, problem) : nullptr;
  if (metric == nullptr) {
    // Printable whatever the plug-in passed: HostLogLine turns control characters into spaces.
    std::string text = std::string(function) + "(\"" + (name != nullptr ? name : "(null)") +
                       "\"): refused, " + problem;
    g_logSink.load()(wxLOG_Warning, HostLogLine(plugin.get(), text.substr(0, kMaxLogText)));
  }
  return metric;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) TiloMetric* tilo_metric_counter(
    const char* name, const char* labels, const char* help) {
  return RegisterMetric(__builtin_return_address(0), MetricKind::kCounter, name, labels, help);
}

extern "C" __attribute__((visibility("default"))) TiloMetric* tilo_metric_gauge(const char* name,
                                                                                const char* labels,
                                                                                const char* help) {
  return RegisterMetric(__builtin_return_address(0), MetricKind::kGauge, name, labels, help);
}

extern "C" __attribute__((visibility("default"))) void tilo_metric_add(TiloMetric* metric,
                                                                       int64_t delta) {
  PluginMetricTable::Add(metric, delta);
}

extern "C" __attribute__((visibility("default"))) void tilo_metric_set(TiloMetric* metric,
                                                                       int64_t value) {
  PluginMetricTable::Set(metric, value);
}

extern "C" __attribute__((visibility("default"))) int tilo_health(int state, const char* reason) {
  std::shared_ptr<HostPlugin> plugin = HostRegistration::Find(__builtin_return_address(0));
  bool changed = false;
  std::string recorded;
  if (plugin == nullptr || !plugin->health.Set(state, reason, changed, recorded)) {
    return -1;
  }
  // Logged as this call left it, whatever another thread may report meanwhile.
  if (changed && state == TILO_HEALTH_OK) {
    g_logSink.load()(wxLOG_Message, HostLogLine(plugin.get(), "health: ok"));
  } else if (changed) {
    g_logSink.load()(
        wxLOG_Warning,
        HostLogLine(plugin.get(),
                    "health: degraded: " + (recorded.empty() ? "no reason given" : recorded)));
  }
  return 0;
}
