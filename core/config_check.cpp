// The configuration test.
#include "core/config_check.h"

#include <wx/dir.h>
#include <wx/log.h>

#include <algorithm>

#include "core/plugin_elf.h"
#include "core/plugin_loader.h"
#include "core/plugin_settings.h"
#include "monitor/documents.h"
#include "monitor/settings_file.h"
#include "monitor/system_monitor.h"
#include "runtime/file_names.h"
#include "tiloserver/tilo_plugin.h"

namespace {

// Turns what the shared functions log while it is the active target into findings: errors and
// warnings, the levels a start's log would show them at; other records are left out.
class FindingLog : public wxLog {
 public:
  explicit FindingLog(std::vector<ConfigFinding>& findings) : m_findings(findings) {}

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
    if (level <= wxLOG_Error) {
      m_findings.push_back({true, msg});
    } else if (level == wxLOG_Warning) {
      m_findings.push_back({false, msg});
    }
  }

 private:
  std::vector<ConfigFinding>& m_findings;
};

// Makes a FindingLog the active target for its lifetime.
class BorrowedLog {
 public:
  explicit BorrowedLog(std::vector<ConfigFinding>& findings)
      : m_log(findings), m_previous(wxLog::SetActiveTarget(&m_log)) {}
  ~BorrowedLog() { wxLog::SetActiveTarget(m_previous); }
  BorrowedLog(const BorrowedLog&) = delete;
  BorrowedLog& operator=(const BorrowedLog&) = delete;

 private:
  FindingLog m_log;
  wxLog* m_previous;
};

void CheckSettingsFile(const wxFileName& executable, std::vector<ConfigFinding>& findings) {
  const std::string path = CoreSettingsPath(executable);
  const wxString name = FileNameFromBytes(path);
  // The rewrite writes what the reading found; a reading with a problem finds throttling enabled.
  SettingsPreview preview = PreviewSettingsRewrite(SettingsDocument(true), path);
  if (!preview.reading.enabled) {
    preview = PreviewSettingsRewrite(SettingsDocument(false), path);
  }
  const char* state = preview.reading.enabled ? "enabled" : "disabled";
  if (!preview.reading.problem.empty()) {
    findings.push_back(
        {true, wxString::Format("settings file %s %s; a start takes memory throttling as %s and "
                                "rewrites the file so",
                                name, FileNameFromBytes(preview.reading.problem), state)});
  } else if (!preview.exists) {
    findings.push_back(
        {false, wxString::Format("settings file %s does not exist; a start writes it with memory "
                                 "throttling enabled",
                                 name)});
  } else if (preview.changes) {
    findings.push_back(
        {false, wxString::Format("settings file %s is not in the form a start writes; a start "
                                 "rewrites it (memory throttling %s, Throttling=\"%d\")",
                                 name, state, preview.reading.enabled ? 1 : 0)});
  }
  if (preview.changes && !preview.rewriteProblem.empty()) {
    findings.push_back(
        {false, wxString::Format("settings file %s %s; a start cannot rewrite it and leaves it as "
                                 "it is",
                                 name, FileNameFromBytes(preview.rewriteProblem))});
  }
}

// What a start would do with the plug-in file `fileName` in `directory`, short of loading it.
void CheckPluginFile(const wxString& directory, const wxString& fileName,
                     std::vector<ConfigFinding>& findings) {
  const wxString path = directory + "/" + fileName;
  {
    BorrowedLog log(findings);
    if (!PluginSafeToLoad(path, "file")) {
      return;
    }
  }
  const PluginElfReport elf = InspectPluginElf(FileNameBytes(path));
  if (!elf.problem.empty()) {
    findings.push_back({true, wxString::Format("plugin %s %s; a start cannot load it", fileName,
                                               FileNameFromBytes(elf.problem))});
    return;
  }
  if (!elf.exportsLoad) {
    findings.push_back(
        {true,
         wxString::Format("plugin %s exports no Load: not a plug-in, a start skips it", fileName)});
    return;
  }
  if (elf.declaresSettings) {
    // The settings as a start reads them; what is wrong with the file itself is reported with
    // the other settings files.
    PluginSettings settings;
    {
      wxLogNull quiet;
      settings = ReadPluginSettings(PluginSettingsPath(path), fileName);
    }
    for (const std::string& line : UndeclaredSettings(elf.settingsKeys.c_str(), settings)) {
      findings.push_back(
          {true, wxString::Format("plugin %s settings file %s: %s; a start does "
                                  "not load it",
                                  fileName, PluginSettingsPath(path), wxString::FromUTF8(line))});
    }
  }
  if (!elf.exportsSdkVersion) {
    findings.push_back(
        {false, wxString::Format("plugin %s has no SDK version (built before SDK %d.%d)", fileName,
                                 TILO_SDK_VERSION_MAJOR, TILO_SDK_VERSION_MINOR)});
    return;
  }
  if (!elf.sdkVersionKnown) {
    findings.push_back({false, wxString::Format("plugin %s: the SDK version it was built with "
                                                "cannot be read from the file; a start reads it",
                                                fileName)});
    return;
  }
  const unsigned major = elf.sdkVersion >> 16;
  const unsigned minor = elf.sdkVersion & 0xFFFFu;
  if (major > TILO_SDK_VERSION_MAJOR) {
    findings.push_back(
        {true,
         wxString::Format("plugin %s was built for SDK %u.%u, newer than this service's SDK "
                          "%d.%d; a start refuses it",
                          fileName, major, minor, TILO_SDK_VERSION_MAJOR, TILO_SDK_VERSION_MINOR)});
  }
}

// Every settings file in the plug-in directory, read as a start reads the one of each plug-in it
// loads; a file whose plug-in is not (yet) there too, so that enabling it later meets no surprise.
// A start never reads the latter, so what is wrong with it is a warning: the check's status
// answers for the start the operator is about to make.
void CheckPluginSettings(const wxString& directory, const std::vector<wxString>& plugins,
                         std::vector<ConfigFinding>& findings) {
  std::vector<wxString> names;
  {
    wxLogNull quiet;  // an unreadable directory has been reported already
    wxDir listing(directory);
    wxString name;
    for (bool more = listing.IsOpened() && listing.GetFirst(&name, "*.conf", wxDIR_FILES); more;
         more = listing.GetNext(&name)) {
      names.push_back(name);
    }
  }
  for (const wxString& name : names) {
    wxString plugin = name;
    plugin.RemoveLast(5);  // ".conf"
    plugin += ".so";
    const bool enabled = std::find(plugins.begin(), plugins.end(), plugin) != plugins.end();
    std::vector<ConfigFinding> own;
    {
      BorrowedLog log(own);
      ReadPluginSettings(directory + "/" + name, plugin);
    }
    for (ConfigFinding& finding : own) {
      if (!enabled) {
        finding.error = false;
        finding.text += " (" + plugin + " is not enabled: a start does not read this file)";
      }
      findings.push_back(finding);
    }
  }
}

}  // namespace

std::vector<ConfigFinding> CheckConfiguration(const wxFileName& executable) {
  std::vector<ConfigFinding> findings;
  CheckSettingsFile(executable, findings);
  const wxString directory = PluginDirectory(executable);
  std::vector<wxString> files;
  {
    BorrowedLog log(findings);
    files = ListPluginFiles(directory);
  }
  for (const wxString& fileName : files) {
    CheckPluginFile(directory, fileName, findings);
  }
  if (wxDir::Exists(directory)) {
    CheckPluginSettings(directory, files, findings);
  }
  return findings;
}
