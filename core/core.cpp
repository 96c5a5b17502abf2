// The Core: the start and stop order, and the plug-in lifecycle (load, open, close, unload).
#include "core/core.h"

#include <wx/log.h>

#include <algorithm>

#include "core/entry_calls.h"
#include "core/host_services.h"
#include "core/plugin_loader.h"
#include "core/plugin_settings.h"
#include "core/plugin_table.h"
#include "core/router_port.h"
#include "events/plugin_counters.h"
#include "events/route_table.h"
#include "events/router.h"
#include "monitor/documents.h"
#include "monitor/system_monitor.h"
#include "runtime/file_names.h"

namespace {

// Why a plug-in file was not loaded, in a few words for the operator (the log has the details).
wxString RefusalReason(PluginLoadOutcome outcome, const PluginRow& plugin) {
  // Each refusal maps to a short phrase. For kNewerSdk, the packed version splits into a high
  // 16-bit major and a low 16-bit minor, so 0x00020003 reads "2.3". Outcomes not listed here fall
  // to the generic text.
  switch (outcome) {
    case PluginLoadOutcome::kUnsafe:
      return "unsafe owner, mode or file type";
    case PluginLoadOutcome::kNotOpened:
      return "the dynamic loader refused the file";
    case PluginLoadOutcome::kNoLoad:
      return "exports no Load: not a plug-in";
    case PluginLoadOutcome::kLoadFailed:
      return wxString::Format("load returned %d error %d", plugin.loadCode,
                              plugin.route.info.loadError);
    case PluginLoadOutcome::kReservedId:
      return wxString::Format("ID 0x%08lX is reserved",
                              static_cast<unsigned long>(plugin.route.info.pluginId));
    case PluginLoadOutcome::kUndeclaredSetting:
      return "its settings file holds a key it does not declare";
    case PluginLoadOutcome::kNewerSdk:
      return wxString::Format("built for SDK %u.%u, newer than the service's",
                              static_cast<unsigned>(plugin.sdkVersion >> 16),
                              static_cast<unsigned>(plugin.sdkVersion & 0xFFFFu));
    default:
      return "refused by the loader";
  }
}

}  // namespace

// Each member is built over the one before it: the table and router over the route table, the port
// over the router, the monitor over the port. C++ constructs members in the class's declaration
// order, so that order must match this chain.
Core::Core(const wxFileName& executable)
    : m_executable(executable),
      m_routes(std::make_unique<RouteTable>()),
      m_table(std::make_unique<PluginTable>(*m_routes)),
      m_router(std::make_unique<Router>(*m_routes)),
      m_routerPort(std::make_unique<RouterPort>(*m_router)),
      m_monitor(std::make_unique<SystemMonitor>(executable, *m_routerPort)) {
  // This is paired with the destructor, which switches the service log off again.
  UseServiceLog(true);
}

Core::~Core() {
  UseServiceLog(false);
}

TapHub& Core::Taps() {
  return m_router->Taps();
}

// Steps run in a fixed order. The router opens before loading so load-time IOCTLs can post. The
// table completes before any Open runs. The status snapshot and document are taken once every
// plug-in is loaded and opened. Delivery starts only after that. The phase turns to running last.
void Core::Start() {
  m_startTime.store(std::chrono::steady_clock::now());
  m_router->Open();
  m_table->BeginLoading();
  LoadPlugins();
  m_table->Complete();
  OpenPlugins();
  NoteStatus();
  // The document is built outside the lock and only moved in under it. A concurrent StatusDocument
  // therefore sees either the old string or the whole new one.
  std::string status = m_monitor->PublishModuleStatus(ModuleList());
  {
    pt::MutexLock lock(m_statusMutex);
    m_statusDocument = std::move(status);
  }
  m_router->StartDelivery();
  m_monitor->Start();
  m_phase.store(Phase::kRunning);
}

void Core::Stop() {
  // The phase changes first, so ReadProgress stops reporting running, and any in-call plug-in, as
  // soon as stopping begins.
  m_phase.store(Phase::kStopping);
  m_monitor->Stop();
  // Delivery ends first: the queue closes (posts that would queue an event are refused from
  // here on), every event accepted before is delivered, and every reader blocked in flow control
  // is refused, before a Close may wait for its Read.
  m_router->StopDelivery();
  // A request posted while the plug-ins close still reaches every reader whose own Close has not
  // begun; no Read starts in a plug-in whose Close has.
  m_table->BeginClosing();
  // The router still accepts requests here. Only after every Close has returned does StopAccepting
  // shut that off.
  ClosePlugins();
  m_router->StopAccepting();
  // Unloading walks the same close order that ClosePlugins saved. Only then are the table rows
  // cleared and whatever the router still holds freed.
  UnloadPlugins();
  m_table->Clear();
  m_router->FreeWhatIsLeft();
  LogStopAccount();
  m_phase.store(Phase::kStopped);
}

// A nonzero count of accepted events freed undelivered raises the line to a warning. Refused posts
// alone keep it a message. For example, 3 refused and 0 freed logs as a message.
void Core::LogStopAccount() {
  const PluginCounterTable& counters = m_router->Counters();
  const unsigned long long refused = counters.RefusedAtStop();
  const unsigned long long freed = counters.FreedAtStop();
  const wxString text = wxString::Format(
      "stop: posts refused once delivery had ended: %llu; accepted events freed undelivered: "
      "%llu",
      refused, freed);
  if (freed != 0) {
    wxLogWarning("%s", text);
  } else {
    wxLogMessage("%s", text);
  }
}

// This produces one entry per table row, in table order. Refused files do not appear because they
// never join the table.
std::vector<ModuleEntry> Core::ModuleList() const {
  std::vector<ModuleEntry> entries;
  for (const std::unique_ptr<PluginRow>& row : m_table->Rows()) {
    entries.push_back({FileNameBytes(row->route.fileName), row->openCode, row->loadTime,
                       row->openTime, row->route.info.pluginId});
  }
  return entries;
}

// Refusals collect in m_refused during loading, with the reason stored as UTF-8. They reach
// readers only through the next NoteStatus.
void Core::NoteRefused(const wxString& fileName, const wxString& reason) {
  PluginStatus& refused = m_refused.emplace_back();
  refused.fileName = FileNameBytes(fileName);
  refused.problem = std::string(reason.utf8_str());
}

// The list is built without the lock: loaded rows first, then refused files. Refused entries carry
// a null host, so ReadStatus reads no health for them. The list and the directory problem are then
// swapped in together under the status mutex.
void Core::NoteStatus() {
  std::vector<Listed> listed;
  for (const std::unique_ptr<PluginRow>& row : m_table->Rows()) {
    const PluginRow& plugin = *row;
    Listed& entry = listed.emplace_back();
    PluginStatus& status = entry.status;
    status.fileName = FileNameBytes(plugin.route.fileName);
    status.loaded = true;
    status.id = plugin.route.info.pluginId;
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

// inCall is set only while running and only when the delivery look names a plug-in. eventsWaiting
// is simply whether any bytes are queued.
Core::Progress Core::ReadProgress() const {
  Progress progress;
  progress.running = m_phase.load() == Phase::kRunning;
  Router::Reading router = m_router->Now();
  const DeliveryProgress::Look& look = router.call;
  progress.deliveryCalls = look.calls;
  progress.schedulerCycles = m_monitor->Cycles();
  progress.delivered = router.delivered;
  progress.eventsWaiting = router.queuedBytes != 0;
  if (progress.running && look.plugin != nullptr) {
    progress.inCall = true;
    progress.viaIoctl = look.viaIoctl;
    progress.plugin = FileNameBytes(look.plugin->fileName);
  }
  return progress;
}

// The snapshot and the slow-call slot are copied under the mutex. Health is read afterwards,
// outside the lock, from each loaded plug-in's shared host.
CoreStatus Core::ReadStatus() const {
  CoreStatus status;
  status.phase = m_phase.load();
  status.executableName = FileNameBytes(m_executable.GetFullName());
  std::vector<Listed> listed;
  SlowCall slowCall;
  {
    pt::MutexLock lock(m_statusMutex);
    listed = m_listed;
    status.directoryProblem = m_listedDirectoryProblem;
    slowCall = m_slowCall;
  }
  for (Listed& entry : listed) {
    if (entry.host != nullptr) {
      PluginHealth::Reading health = entry.host->health.Read();
      entry.status.healthState = health.state;
      entry.status.healthReason = std::move(health.reason);
    }
    // The slow call is matched by file name. It forces the state to degraded and appends to any
    // reason already given. For example, a Write outstanding since 12 s ago gives "its Write has
    // not returned for 12 s", or "x; its Write has not returned for 12 s" when the health reason
    // was "x".
    if (!slowCall.plugin.empty() && entry.status.fileName == slowCall.plugin) {
      const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now() - slowCall.since)
                                    .count();
      std::string slow = std::string("its ") + (slowCall.viaIoctl ? "IOCTL" : "Write") +
                         " has not returned for " + std::to_string(seconds) + " s";
      entry.status.healthState = TILO_HEALTH_DEGRADED;
      entry.status.healthReason =
          entry.status.healthReason.empty() ? slow : entry.status.healthReason + "; " + slow;
    }
    status.plugins.push_back(std::move(entry.status));
  }
  return status;
}

// There is a single slot, so each note replaces the previous one whatever plug-in it named.
void Core::NoteSlowCall(const std::string& plugin, bool viaIoctl,
                        std::chrono::system_clock::time_point since) {
  pt::MutexLock lock(m_statusMutex);
  m_slowCall = {plugin, viaIoctl, since};
}

// The string is returned by value under the lock, so callers keep a stable copy.
std::string Core::StatusDocument() const {
  pt::MutexLock lock(m_statusMutex);
  return m_statusDocument;
}

// Duplicate IDs are detected only among files accepted in this pass, in listing order.
// m_directoryProblem receives whatever the listing reports.
void Core::LoadPlugins() {
  const wxString directory = PluginDirectory(m_executable);
  std::vector<uint32_t> ids;  // accepted so far in this pass
  for (const wxString& fileName : ListPluginFiles(directory, &m_directoryProblem)) {
    LoadPlugin(directory, fileName, ids);
  }
}

// This returns the added row, or nullptr when the file is refused; every refusal is also recorded
// for the status. When two files share an ID, the first one listed wins. The later one is unloaded
// and refused.
PluginRow* Core::LoadPlugin(const wxString& directory, const wxString& fileName,
                            std::vector<uint32_t>& ids) {
  auto row = std::make_unique<PluginRow>();
  PluginRow& plugin = *row;
  const PluginLoadOutcome outcome = LoadPluginFile(directory + "/" + fileName, fileName, this,
                                                   CoreCallback, plugin, &m_table->Rows());
  if (outcome == PluginLoadOutcome::kNoLoad) {
    wxLogWarning("plugin %s exports no Load: not a plug-in, skipped", fileName);
  }
  if (outcome != PluginLoadOutcome::kLoaded) {
    NoteRefused(fileName, RefusalReason(outcome, plugin));
    return nullptr;
  }
  const PluginInfo& info = plugin.route.info;
  if (std::find(ids.begin(), ids.end(), info.pluginId) != ids.end()) {
    wxLogWarning("plugin %s ID 0x%08lX already loaded", fileName,
                 static_cast<unsigned long>(info.pluginId));
    UnloadRefusedPlugin(plugin);
    NoteRefused(fileName, wxString::Format("ID 0x%08lX already loaded",
                                           static_cast<unsigned long>(info.pluginId)));
    return nullptr;
  }
  ids.push_back(info.pluginId);
  wxLogMessage("plugin %s loaded: ID 0x%08lX in %lld ms", fileName,
               static_cast<unsigned long>(info.pluginId), static_cast<long long>(plugin.loadTime));
  // Counters, file stamp and settings stamp are set before the row joins the table, so any thread
  // that reaches the row sees them filled in.
  plugin.route.counters = m_router->Counters().Register(info.pluginId, FileNameBytes(fileName));
  const wxString path = directory + "/" + fileName;
  plugin.file = StampFile(path);
  plugin.settings = StampFile(PluginSettingsPath(path));
  // The row joins the table, and every thread may reach it, before its load-time IOCTL begins:
  // a request that IOCTL posts reaches the plug-ins loaded so far, itself included.
  PluginRow& added = m_table->Add(std::move(row));
  StartLoadIoctl(added);
  return &added;
}

// The load-time IOCTL starts only when the plug-in declares a nonzero loadIoctl and has an IOCTL
// entry.
void Core::StartLoadIoctl(PluginRow& plugin) {
  if (plugin.route.info.loadIoctl != 0 && plugin.route.ioctl != nullptr) {
    m_router->StartLoadIoctl(plugin.route);
  }
}

void Core::OpenPlugins() {
  for (const std::unique_ptr<PluginRow>& row : m_table->Rows()) {
    OpenPlugin(*row);
  }
}

// Rows without a library are skipped. An empty result from CallOpen means the plug-in has no Open
// entry, which counts as opened without a code.
void Core::OpenPlugin(PluginRow& plugin) {
  if (!plugin.library) {
    return;
  }
  std::optional<EntryOutcome> opened = CallOpen(plugin);
  if (!opened) {
    wxLogMessage("plugin %s opened: it has no Open entry", plugin.route.fileName);
    return;
  }
  // A plug-in whose Open failed stays loaded and is still called; the operator should know.
  if (opened->code == 0) {
    wxLogMessage("plugin %s opened with code 0 in %lld ms", plugin.route.fileName,
                 static_cast<long long>(opened->milliseconds));
  } else {
    wxLogWarning("plugin %s opened with code %d in %lld ms; it stays loaded", plugin.route.fileName,
                 opened->code, static_cast<long long>(opened->milliseconds));
  }
}

// For example, three libraries with open codes 0, 0 and 5 log "3 plug-ins loaded, 2 opened".
void Core::LogStartSummary() const {
  size_t loaded = 0;
  size_t opened = 0;
  for (const std::unique_ptr<PluginRow>& plugin : m_table->Rows()) {
    if (!plugin->library) {
      continue;
    }
    ++loaded;
    // A plug-in without an Open entry has nothing to fail: it counts as opened.
    if (plugin->openCode == 0) {
      ++opened;
    }
  }
  wxLogMessage("%zu plug-in%s loaded, %zu opened", loaded, loaded == 1 ? "" : "s", opened);
}

// The close order is saved in m_closeOrder so UnloadPlugins repeats it exactly. UnloadPlugins
// clears it afterwards.
void Core::ClosePlugins() {
  m_closeOrder = m_table->CloseOrder();
  for (PluginRow* row : m_closeOrder) {
    ClosePlugin(*row);
  }
}

void Core::ClosePlugin(PluginRow& plugin) {
  if (!plugin.library) {
    return;
  }
  // The read thread is detached before BeginClose, so no new Read is routed to this plug-in once
  // its Close begins.
  plugin.route.readThread = nullptr;
  // A Read whose thread has not yet called in is skipped from here on.
  plugin.route.calls->BeginClose();
  std::optional<EntryOutcome> closed = CallClose(plugin);
  if (!closed) {
    wxLogMessage("plugin %s closed: it has no Close entry", plugin.route.fileName);
    return;
  }
  wxLogMessage("plugin %s closed with code %d in %lld ms", plugin.route.fileName, closed->code,
               static_cast<long long>(closed->milliseconds));
}

void Core::UnloadPlugins() {
  for (PluginRow* row : m_closeOrder) {
    UnloadPlugin(*row);
  }
  m_closeOrder.clear();
}

// The steps run in order: wait until no call thread is inside the plug-in, report the reads
// skipped since Close, drop the IOCTL thread, call Unload, then close the library. The library is
// closed even when the plug-in has no Unload entry.
void Core::UnloadPlugin(PluginRow& plugin) {
  if (!plugin.library) {
    return;
  }
  // Unload is the last call and the library goes right after it: no call thread may still run
  // inside it.
  plugin.route.calls->WaitIdle();
  m_router->ReportLastSkippedReads(plugin.route);
  plugin.route.ioctlThread = nullptr;
  if (std::optional<EntryOutcome> unloaded = CallUnload(plugin)) {
    wxLogMessage("plugin %s unloaded with code %d in %lld ms", plugin.route.fileName,
                 unloaded->code, static_cast<long long>(unloaded->milliseconds));
  } else {
    wxLogMessage("plugin %s unloaded: it has no Unload entry", plugin.route.fileName);
  }
  CloseLibrary(plugin);
}
