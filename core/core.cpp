// The Core: the start and stop order, and the plug-in lifecycle (load, open, close, unload).
#include "core/core.h"

#include <wx/log.h>

#include <algorithm>
#include <numeric>

#include "core/entry_calls.h"
#include "core/plugin_loader.h"
#include "monitor/documents.h"
#include "runtime/file_names.h"

namespace {

// Why a plug-in file was not loaded, in a few words for the operator (the log has the details).
wxString RefusalReason(PluginLoadOutcome outcome, const PluginRecord& plugin) {
  switch (outcome) {
    case PluginLoadOutcome::kUnsafe:
      return "unsafe owner, mode or file type";
    case PluginLoadOutcome::kNotOpened:
      return "the dynamic loader refused the file";
    case PluginLoadOutcome::kNoLoad:
      return "exports no Load: not a plug-in";
    case PluginLoadOutcome::kLoadFailed:
      return wxString::Format("load returned %d error %d", plugin.loadCode, plugin.info.loadError);
    case PluginLoadOutcome::kReservedId:
      return wxString::Format("ID 0x%08lX is reserved",
                              static_cast<unsigned long>(plugin.info.pluginId));
    case PluginLoadOutcome::kNewerSdk:
      return wxString::Format("built for SDK %u.%u, newer than the service's",
                              static_cast<unsigned>(plugin.sdkVersion >> 16),
                              static_cast<unsigned>(plugin.sdkVersion & 0xFFFFu));
    default:
      return "refused by the loader";
  }
}

// What the module status document lists of each row, in table order.
std::vector<ModuleEntry> ModuleEntries(const std::vector<PluginRecord>& plugins) {
  std::vector<ModuleEntry> entries;
  for (const PluginRecord& plugin : plugins) {
    entries.push_back({FileNameBytes(plugin.fileName), plugin.openCode, plugin.loadTime,
                       plugin.openTime, plugin.info.pluginId});
  }
  return entries;
}

}  // namespace

Core::Core(const wxFileName& executable)
    : m_executable(executable), m_monitor(executable, m_routerPort) {}

Core::~Core() = default;

void Core::Start() {
  m_startTime.store(std::chrono::steady_clock::now());
  m_plugins.clear();
  m_router.Open();
  LoadPlugins();
  m_router.TableComplete();
  OpenPlugins();
  NoteStatus();
  std::string status = m_monitor.PublishModuleStatus(ModuleEntries(m_plugins));
  {
    pt::MutexLock lock(m_statusMutex);
    m_statusDocument = std::move(status);
  }
  m_router.StartDelivery();
  m_monitor.Start();
  m_phase.store(Phase::kRunning);
}

void Core::Stop() {
  m_phase.store(Phase::kStopping);
  m_monitor.Stop();
  m_router.StopDelivery();
  // Delivery has ended, so nothing frees a reader's pending answer any more: a reader blocked in
  // flow control is woken and refused now, before a Close may wait for its Read, and no reader
  // waits from now on.
  m_router.ReleaseAllReaders();
  ClosePlugins();
  m_router.StopAccepting();
  UnloadPlugins();
  m_router.FreeWhatIsLeft();
  m_phase.store(Phase::kStopped);
}

void Core::NoteRefused(const wxString& fileName, const wxString& reason) {
  PluginStatus& refused = m_refused.emplace_back();
  refused.fileName = FileNameBytes(fileName);
  refused.problem = std::string(reason.utf8_str());
}

void Core::NoteStatus() {
  std::vector<Listed> listed;
  for (const PluginRecord& plugin : m_plugins) {
    Listed& entry = listed.emplace_back();
    PluginStatus& status = entry.status;
    status.fileName = FileNameBytes(plugin.fileName);
    status.loaded = true;
    status.id = plugin.info.pluginId;
    status.hasOpen = plugin.open != nullptr;
    status.openCode = plugin.openCode;
    status.loadTime = plugin.loadTime;
    status.openTime = plugin.openTime;
    status.hasSdkVersion = plugin.hasSdkVersion;
    status.sdkVersion = plugin.sdkVersion;
    if (plugin.host != nullptr) {
      entry.host = plugin.host->shared();
    }
  }
  for (const PluginStatus& refused : m_refused) {
    listed.push_back({refused, nullptr});
  }
  pt::MutexLock lock(m_statusMutex);
  m_listed = std::move(listed);
  m_listedDirectoryProblem = m_directoryProblem;
}

Core::Progress Core::ReadProgress() const {
  Progress progress;
  progress.running = m_phase.load() == Phase::kRunning;
  DeliveryProgress::Look look = m_router.DeliveryNow();
  progress.deliveryCalls = look.calls;
  progress.schedulerCycles = m_monitor.Cycles();
  if (progress.running && look.plugin != nullptr) {
    progress.inCall = true;
    progress.viaIoctl = look.viaIoctl;
    progress.plugin = FileNameBytes(look.plugin->fileName);
  }
  return progress;
}

CoreStatus Core::ReadStatus() const {
  CoreStatus status;
  switch (m_phase.load()) {
    case Phase::kStarting:
      status.phase = CoreStatus::Phase::kStarting;
      break;
    case Phase::kRunning:
      status.phase = CoreStatus::Phase::kRunning;
      break;
    case Phase::kStopping:
      status.phase = CoreStatus::Phase::kStopping;
      break;
    case Phase::kStopped:
      status.phase = CoreStatus::Phase::kStopped;
      break;
  }
  status.executableName = FileNameBytes(m_executable.GetFullName());
  std::vector<Listed> listed;
  {
    pt::MutexLock lock(m_statusMutex);
    listed = m_listed;
    status.directoryProblem = m_listedDirectoryProblem;
  }
  for (Listed& entry : listed) {
    if (entry.host != nullptr) {
      PluginHealth::Reading health = entry.host->health.Read();
      entry.status.healthState = health.state;
      entry.status.healthReason = std::move(health.reason);
    }
    status.plugins.push_back(std::move(entry.status));
  }
  return status;
}

std::string Core::StatusDocument() const {
  pt::MutexLock lock(m_statusMutex);
  return m_statusDocument;
}

void Core::LoadPlugins() {
  const wxString directory = PluginDirectory(m_executable);
  std::vector<uint32_t> ids;  // accepted so far in this pass
  for (const wxString& fileName : ListPluginFiles(directory, &m_directoryProblem)) {
    LoadPlugin(directory, fileName, ids);
  }
}

void Core::LoadPlugin(const wxString& directory, const wxString& fileName,
                      std::vector<uint32_t>& ids) {
  PluginRecord plugin;
  const PluginLoadOutcome outcome =
      LoadPluginFile(directory + "/" + fileName, fileName, this, CoreCallback, plugin, &m_plugins);
  if (outcome == PluginLoadOutcome::kNoLoad) {
    wxLogWarning("plugin %s exports no Load: not a plug-in, skipped", fileName);
  }
  if (outcome != PluginLoadOutcome::kLoaded) {
    NoteRefused(fileName, RefusalReason(outcome, plugin));
    return;
  }
  const PluginInfo& info = plugin.info;
  if (std::find(ids.begin(), ids.end(), info.pluginId) != ids.end()) {
    wxLogWarning("plugin %s ID 0x%08lX already loaded", fileName,
                 static_cast<unsigned long>(info.pluginId));
    UnloadRefusedPlugin(plugin);
    NoteRefused(fileName, wxString::Format("ID 0x%08lX already loaded",
                                           static_cast<unsigned long>(info.pluginId)));
    return;
  }
  ids.push_back(info.pluginId);
  wxLogMessage("plugin %s loaded: ID 0x%08lX in %lld ms", fileName,
               static_cast<unsigned long>(info.pluginId), static_cast<long long>(plugin.loadTime));
  plugin.counters = m_router.Counters().Register(info.pluginId, FileNameBytes(fileName));

  if (info.loadIoctl != 0 && plugin.ioctl != nullptr) {
    m_router.StartLoadIoctl(plugin);
  }
  if (info.pluginId == TILO_FRONT_PLUGIN_ID && !m_plugins.empty()) {
    m_plugins.insert(m_plugins.begin(), std::move(plugin));
  } else {
    m_plugins.push_back(std::move(plugin));
  }
}

void Core::OpenPlugins() {
  for (PluginRecord& plugin : m_plugins) {
    if (!plugin.library) {
      continue;
    }
    std::optional<EntryOutcome> opened = CallOpen(plugin);
    if (!opened) {
      wxLogMessage("plugin %s opened: it has no Open entry", plugin.fileName);
      continue;
    }
    // A plug-in whose Open failed stays loaded and is still called; the operator should know.
    if (opened->code == 0) {
      wxLogMessage("plugin %s opened with code 0 in %lld ms", plugin.fileName,
                   static_cast<long long>(opened->milliseconds));
    } else {
      wxLogWarning("plugin %s opened with code %d in %lld ms; it stays loaded", plugin.fileName,
                   opened->code, static_cast<long long>(opened->milliseconds));
    }
  }
}

void Core::LogStartSummary() const {
  size_t loaded = 0;
  size_t opened = 0;
  for (const PluginRecord& plugin : m_plugins) {
    if (!plugin.library) {
      continue;
    }
    ++loaded;
    // A plug-in without an Open entry has nothing to fail: it counts as opened.
    if (plugin.openCode == 0) {
      ++opened;
    }
  }
  wxLogMessage("%zu plug-in%s loaded, %zu opened", loaded, loaded == 1 ? "" : "s", opened);
}

void Core::ClosePlugins() {
  m_router.TableClosing();
  m_closeOrder.resize(m_plugins.size());
  std::iota(m_closeOrder.begin(), m_closeOrder.end(), 0);
  std::stable_sort(m_closeOrder.begin(), m_closeOrder.end(), [this](size_t a, size_t b) {
    return m_plugins[a].info.interestMask[5] > m_plugins[b].info.interestMask[5];
  });
  for (size_t index : m_closeOrder) {
    PluginRecord& plugin = m_plugins[index];
    if (!plugin.library) {
      continue;
    }
    plugin.readThread = nullptr;
    // A Read whose thread has not yet called in is skipped from here on.
    plugin.calls->BeginClose();
    std::optional<EntryOutcome> closed = CallClose(plugin);
    if (!closed) {
      wxLogMessage("plugin %s closed: it has no Close entry", plugin.fileName);
      continue;
    }
    wxLogMessage("plugin %s closed with code %d in %lld ms", plugin.fileName, closed->code,
                 static_cast<long long>(closed->milliseconds));
  }
}

void Core::UnloadPlugins() {
  for (size_t index : m_closeOrder) {
    PluginRecord& plugin = m_plugins[index];
    if (!plugin.library) {
      continue;
    }
    // Unload is the last call and the library goes right after it: no call thread may still
    // run inside it.
    plugin.calls->WaitIdle();
    m_router.ReportLastSkippedReads(plugin);
    plugin.ioctlThread = nullptr;
    if (std::optional<EntryOutcome> unloaded = CallUnload(plugin)) {
      wxLogMessage("plugin %s unloaded with code %d in %lld ms", plugin.fileName, unloaded->code,
                   static_cast<long long>(unloaded->milliseconds));
    } else {
      wxLogMessage("plugin %s unloaded: it has no Unload entry", plugin.fileName);
    }
    CloseLibrary(plugin);
  }
  m_closeOrder.clear();
  m_plugins.clear();
}
