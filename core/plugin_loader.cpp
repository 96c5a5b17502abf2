// Opening one plug-in file, shared by the Core's loader and the check tool.
#include "core/plugin_loader.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/datetime.h>
#include <wx/dir.h>
#include <wx/log.h>

#include <dlfcn.h>

#include <algorithm>

#include "core/plugin_settings.h"
#include "runtime/file_names.h"

bool PluginSafeToLoad(const wxString& path, const char* what) {
  // stat, not open: it follows symlinks to the file the dynamic loader would map, and never
  // blocks, whatever sits at the path (a FIFO, a device).
  struct stat info;
  if (stat(path.fn_str(), &info) != 0) {
    return true;  // whoever opens it next reports what is wrong
  }
  return PluginFileRuleHolds(info, path, what, "not loaded");
}

bool PluginFileRuleHolds(const struct stat& info, const wxString& path, const char* what,
                         const char* consequence) {
  if (strcmp(what, "directory") != 0 && !S_ISREG(info.st_mode)) {
    wxLogError("plugin %s %s is not a regular file; %s", what, path, consequence);
    return false;
  }
  // Whoever owns the code can replace it: only root and the user the service runs as may.
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    wxLogError("plugin %s %s is owned by user %lu, neither root nor the service's user; %s", what,
               path, static_cast<unsigned long>(info.st_uid), consequence);
    return false;
  }
  if ((info.st_mode & S_IWOTH) != 0) {
    wxLogError("plugin %s %s is writable by anyone; %s", what, path, consequence);
    return false;
  }
  if ((info.st_mode & S_IWGRP) != 0) {
    wxLogWarning("plugin %s %s is writable by its group", what, path);
  }
  return true;
}

wxString PluginDirectory(const wxFileName& executable) {
  return executable.GetPath(wxPATH_GET_VOLUME) + "/plugins";
}

std::vector<wxString> ListPluginFiles(const wxString& directory, std::string* problem) {
  std::vector<wxString> names;
  auto note = [&](const char* why) {
    if (problem != nullptr) {
      *problem = "plugin directory " + FileNameBytes(directory) + " " + why;
    }
  };
  if (!wxDir::Exists(directory)) {
    wxLogWarning("plugin directory %s does not exist: no plug-in loaded", directory);
    note("does not exist");
    return names;
  }
  if (!PluginSafeToLoad(directory, "directory")) {
    note("is unsafe to load from");
    return names;
  }
  wxDir listing(directory);
  if (!listing.IsOpened()) {
    note("cannot be listed");
    return names;
  }
  wxString fileName;
  for (bool more = listing.GetFirst(&fileName, "*.so", wxDIR_FILES); more;
       more = listing.GetNext(&fileName)) {
    names.push_back(fileName);
  }
  if (names.empty()) {
    wxLogWarning("plugin directory %s holds no plug-in (*.so): no plug-in loaded", directory);
    note("holds no plug-in");
  }
  return names;
}

namespace {

template <typename Entry>
Entry Lookup(const wxDynamicLibrary& library, const char* name) {
  return reinterpret_cast<Entry>(wxDynamicLibrary::RawGetSymbol(library.GetLibHandle(), name));
}

// The two IDs a plug-in may not take: 0 marks a post as a request (it has no sender), and
// 0x80000000 is the core's own, as sender of its notices and as holder of what it delivers.
const char* ReservedIdUse(uint32_t id) {
  if (id == TILO_NO_SENDER) {
    return "no sender: it marks requests";
  }
  if (id == TILO_CORE_SENDER_ID) {
    return "the core's own";
  }
  return nullptr;
}

// Reads the SDK version the plug-in was built with, logs it, and returns false (logged) when it
// is of a newer major version than the service's. Only the plug-in's own symbol counts, not one
// of a library it depends on.
bool AcceptSdkVersion(const wxDynamicLibrary& library, const wxString& fileName,
                      PluginRecord& plugin) {
  const void* symbol = dlsym(library.GetLibHandle(), TILO_SYMBOL_SDK_VERSION);
  plugin.hasSdkVersion =
      symbol != nullptr && (plugin.host == nullptr || plugin.host->Contains(symbol));
  if (!plugin.hasSdkVersion) {
    wxLogMessage("plugin %s has no SDK version (built before SDK %d.%d)", fileName,
                 TILO_SDK_VERSION_MAJOR, TILO_SDK_VERSION_MINOR);
    return true;
  }
  plugin.sdkVersion = *static_cast<const uint32_t*>(symbol);
  unsigned major = plugin.sdkVersion >> 16;
  unsigned minor = plugin.sdkVersion & 0xFFFFu;
  if (major > TILO_SDK_VERSION_MAJOR) {
    wxLogError("plugin %s was built for SDK %u.%u, newer than this service's SDK %d.%d; not loaded",
               fileName, major, minor, TILO_SDK_VERSION_MAJOR, TILO_SDK_VERSION_MINOR);
    return false;
  }
  wxLogMessage("plugin %s was built with SDK %u.%u", fileName, major, minor);
  return true;
}

// Registers the plug-in for the host functions, with its settings read from its file.
void RegisterHost(const wxDynamicLibrary& library, const wxString& path, const wxString& fileName,
                  PluginRecord& plugin) {
  auto host = std::make_shared<HostPlugin>();
  host->fileName = FileNameBytes(fileName);
  wxString settingsPath = PluginSettingsPath(path);
  host->configPath = FileNameBytes(settingsPath);
  host->settings = ReadPluginSettings(settingsPath, fileName);
  plugin.host = HostRegistration::Register(library.GetLibHandle(), std::move(host));
}

}  // namespace

void UnloadRefusedPlugin(PluginRecord& plugin) {
  if (plugin.unload != nullptr) {
    UnloadArgs args{TILO_UNLOAD_ARGS_SIZE, TILO_RECORD_VERSION};
    UnloadResult result{TILO_UNLOAD_RESULT_SIZE, TILO_RECORD_VERSION, 0};
    plugin.unload(&args, &result);
  }
  plugin.library.reset();
  plugin.host.reset();
}

PluginLoadOutcome LoadPluginFile(const wxString& path, const wxString& fileName, void* core,
                                 CoreCallbackFunc callback, PluginRecord& plugin) {
  if (!PluginSafeToLoad(path, "file")) {
    return PluginLoadOutcome::kUnsafe;
  }
  // Immediate binding: a plug-in with an unresolved symbol fails here, not in the middle of a
  // call. Symbols stay local to the plug-in.
  auto library = std::make_unique<wxDynamicLibrary>();
  if (!library->Load(path, wxDL_VERBATIM | wxDL_NOW)) {
    return PluginLoadOutcome::kNotOpened;  // the library layer has reported why
  }
  plugin.load = Lookup<PluginLoadEntry>(*library, TILO_SYMBOL_LOAD);
  plugin.unload = Lookup<PluginUnloadEntry>(*library, TILO_SYMBOL_UNLOAD);
  plugin.open = Lookup<PluginOpenEntry>(*library, TILO_SYMBOL_OPEN);
  plugin.close = Lookup<PluginCloseEntry>(*library, TILO_SYMBOL_CLOSE);
  plugin.read = Lookup<PluginReadEntry>(*library, TILO_SYMBOL_READ);
  plugin.write = Lookup<PluginWriteEntry>(*library, TILO_SYMBOL_WRITE);
  plugin.seek = Lookup<PluginEntry>(*library, TILO_SYMBOL_SEEK);
  plugin.ioctl = Lookup<PluginIoctlEntry>(*library, TILO_SYMBOL_IOCTL);
  if (plugin.load == nullptr) {
    return PluginLoadOutcome::kNoLoad;  // the library closes with its object
  }
  // Registered before the version is read (the registration knows where the library's own code
  // lies) and before Load, which may already log and read its settings.
  RegisterHost(*library, path, fileName, plugin);
  if (!AcceptSdkVersion(*library, fileName, plugin)) {
    plugin.host.reset();
    return PluginLoadOutcome::kNewerSdk;
  }

  LoadArgs args{TILO_LOAD_ARGS_SIZE, TILO_LOAD_ARGS_VERSION, core, callback};
  PluginInfo& info = plugin.info;
  info = PluginInfo{};
  info.size = TILO_PLUGIN_INFO_SIZE;
  info.version = TILO_RECORD_VERSION;
  wxDateTime before = wxDateTime::UNow();
  plugin.loadCode = plugin.load(&args, &info);
  plugin.loadTime = (wxDateTime::UNow() - before).GetMilliseconds().GetValue();
  if (plugin.loadCode != 0 || info.loadError != 0) {
    wxLogError("plugin %s load returned %d error %d", fileName, plugin.loadCode, info.loadError);
    plugin.host.reset();
    return PluginLoadOutcome::kLoadFailed;
  }
  if (plugin.host != nullptr) {
    plugin.host->plugin().pluginId.store(info.pluginId);
    plugin.host->plugin().idKnown.store(true);
  }
  plugin.library = std::move(library);
  if (const char* use = ReservedIdUse(info.pluginId)) {
    wxLogError("plugin %s ID 0x%08lX is reserved (%s); not loaded", fileName,
               static_cast<unsigned long>(info.pluginId), use);
    UnloadRefusedPlugin(plugin);
    return PluginLoadOutcome::kReservedId;
  }
  plugin.fileName = fileName;
  return PluginLoadOutcome::kLoaded;
}
