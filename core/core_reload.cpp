// The Core's reload: the plug-in table brought to what the plug-in directory holds now, one row
// at a time, while delivery and the other plug-ins run on.
#include <wx/log.h>

#include <set>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/entry_calls.h"
#include "core/plugin_elf.h"
#include "core/plugin_loader.h"
#include "core/plugin_settings.h"
#include "core/plugin_table.h"
#include "events/plugin_counters.h"
#include "events/router.h"
#include "monitor/documents.h"
#include "monitor/system_monitor.h"
#include "runtime/file_names.h"

namespace {

bool ChangedSince(const PluginRow& row, const wxString& path) {
  return StampFile(path) != row.file || StampFile(PluginSettingsPath(path)) != row.settings;
}

}  // namespace

std::string Core::ReplacementProblem(const wxString& path) const {
  if (!PluginSafeToLoad(path, "file")) {
    return "its owner, mode or file type would refuse it";
  }
  PluginElfReport elf = InspectPluginElf(std::string(path.fn_str()));
  if (!elf.problem.empty()) {
    return "it " + elf.problem;
  }
  if (!elf.exportsLoad) {
    return "it exports no Load";
  }
  if (elf.sdkVersionKnown && (elf.sdkVersion >> 16) > TILO_SDK_VERSION_MAJOR) {
    return "it was built for a newer SDK than the service's";
  }
  return "";
}

void Core::TakeOut(PluginRow& plugin) {
  // No call of the delivery thread reaches it from here on, and no request starts a Read in it;
  // then the stop's rules for one plug-in: Close, its call threads waited for, Unload.
  m_router->RetireRoute(plugin.route);
  ClosePlugin(plugin);
  UnloadPlugin(plugin);
  // What it kept is freed on its behalf (a buffer others still keep stays theirs).
  m_router->ReleaseHoldsOf(plugin.route.info.pluginId);
  m_table->Retire(plugin);
}

void Core::Reload() {
  const wxString directory = PluginDirectory(m_executable);
  std::string directoryProblem;
  bool listed = false;
  const std::vector<wxString> files = ListPluginFiles(directory, &directoryProblem, &listed);
  // A directory that is gone, unsafe or unreadable says nothing of which plug-ins the operator
  // wants (a move under way, a mode gone wrong), and taking every plug-in out is no answer to
  // it: the table stays as it is. An empty directory that could be listed does empty it.
  if (!listed) {
    wxLogError("reload: %s; nothing reloaded, the plug-ins loaded stay",
               wxString::FromUTF8(directoryProblem));
    return;
  }
  const std::set<wxString> present(files.begin(), files.end());
  m_table->BeginReload();

  // What goes: plug-ins whose file is gone, and those whose file or settings changed and whose
  // new file would load. In the close order, as at the stop.
  std::vector<PluginRow*> going;
  std::set<wxString> replaced;
  size_t refused = 0;
  for (PluginRow* row : m_table->CloseOrder()) {
    const wxString& name = row->route.fileName;
    const wxString path = directory + "/" + name;
    if (present.count(name) == 0) {
      going.push_back(row);
    } else if (ChangedSince(*row, path)) {
      std::string problem = ReplacementProblem(path);
      if (problem.empty()) {
        going.push_back(row);
        replaced.insert(name);
      } else {
        ++refused;
        wxLogError("reload: plugin %s changed, but %s: the running one stays", name,
                   wxString::FromUTF8(problem));
      }
    }
  }
  std::vector<std::pair<wxString, PluginRoute*>> retired;
  for (PluginRow* row : going) {
    retired.emplace_back(row->route.fileName, &row->route);
    TakeOut(*row);
  }

  // What comes: every file without a plug-in now, new ones and replacements, loaded as at the
  // start, then opened; they receive events once the table is published at the end.
  m_refused.clear();
  m_directoryProblem = directoryProblem;
  std::vector<uint32_t> ids;
  std::set<wxString> loaded;
  for (const std::unique_ptr<PluginRow>& row : m_table->Rows()) {
    ids.push_back(row->route.info.pluginId);
    loaded.insert(row->route.fileName);
  }
  std::vector<PluginRow*> added;
  size_t newOnes = 0;
  size_t replacements = 0;
  for (const wxString& name : files) {
    if (loaded.count(name) != 0) {
      continue;
    }
    if (PluginRow* row = LoadPlugin(directory, name, ids)) {
      added.push_back(row);
      (replaced.count(name) != 0 ? replacements : newOnes) += 1;
    } else {
      ++refused;  // noted for /health and /status like a refusal at the start
    }
  }
  for (PluginRow* row : added) {
    OpenPlugin(*row);
  }
  m_table->EndReload();

  // What the plug-ins taken out for a replacement that loaded missed meanwhile.
  std::set<wxString> replacedAndLoaded;
  for (const PluginRow* row : added) {
    if (replaced.count(row->route.fileName) != 0) {
      replacedAndLoaded.insert(row->route.fileName);
    }
  }
  wxString missed;
  for (const auto& [name, route] : retired) {
    if (replacedAndLoaded.count(name) == 0) {
      continue;
    }
    const uint64_t count = route->missed.load(std::memory_order_relaxed);
    if (route->counters != nullptr) {
      route->counters->CountMissedInReload(count);
    }
    missed += wxString::Format(", %llu event%s missed by %s",
                               static_cast<unsigned long long>(count), count == 1 ? "" : "s", name);
  }

  // core.xml is read again by the scheduler at its next cycle, with the start's rules.
  m_monitor->ReloadSettings();
  NoteStatus();
  std::string status = m_monitor->PublishModuleStatus(ModuleList());
  {
    pt::MutexLock lock(m_statusMutex);
    m_statusDocument = std::move(status);
  }
  m_reloads.fetch_add(1, std::memory_order_relaxed);
  // A replacement whose new version did not load counts as removed (and refused).
  wxLogMessage("reload: %zu added, %zu removed, %zu replaced, %zu refused%s", newOnes,
               going.size() - replacements, replacements, refused, missed);
}
