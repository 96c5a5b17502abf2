// Opening one plug-in file, shared by the Core's loader and the check tool.
#include "core/plugin_loader.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <wx/dir.h>
#include <wx/log.h>

#include <dlfcn.h>

#include <algorithm>
#include <vector>

#include "core/entry_calls.h"
#include "core/plugin_settings.h"
#include "runtime/file_names.h"

bool PluginSafeToLoad(const wxString& path, const char* what) {
  // stat, not open: it follows symlinks to the file the dynamic loader would map, and never
  // blocks, whatever sits at the path (a FIFO, a device).
  struct stat info;
  if (stat(path.fn_str(), &info) != 0) {
    return true;  // whoever opens it next reports what is wrong
  }
  return PluginFileRuleHolds(info, -1, path, what, "not loaded");
}

namespace {

// The entries of a POSIX access control list as Linux keeps it in the extended attribute
// "system.posix_acl_access" (little-endian): a 4-byte header holding version 2, then one 8-byte
// entry per line of the list:
//   u16 tag | u16 permissions (4 read, 2 write, 1 execute) | u32 user or group ID
// The tags: the owner 0x01, a named user 0x02, the owning group 0x04, a named group 0x08, the
// mask 0x10 (the most any named entry and the owning group get), others 0x20.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclWrite = 0x02;

struct AclEntry {
  uint16_t tag;
  uint16_t permissions;
  uint32_t id;
};

// The access ACL of what `fd` (when not negative) or else `path` names, without its three
// entries that the mode bits already show; empty when it has none or it cannot be read (a file
// system without ACLs). False when it exists but cannot be understood.
bool ReadAcl(int fd, const wxString& path, std::vector<AclEntry>* entries) {
  unsigned char buffer[4096];
  ssize_t size = fd >= 0
                     ? fgetxattr(fd, "system.posix_acl_access", buffer, sizeof buffer)
                     : getxattr(path.fn_str(), "system.posix_acl_access", buffer, sizeof buffer);
  if (size < 0) {
    return errno == ENODATA || errno == ENOTSUP;
  }
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(buffer[at] | buffer[at + 1] << 8); };
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16;
  };
  if (size < 4 || (size - 4) % 8 != 0 || u32(0) != kAclVersion) {
    return false;
  }
  for (size_t at = 4; at < static_cast<size_t>(size); at += 8) {
    entries->push_back({u16(at), u16(at + 2), u32(at + 4)});
  }
  return true;
}

}  // namespace

bool PluginFileRuleHolds(const struct stat& info, int fd, const wxString& path, const char* what,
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
  // An access control list lets users and groups other than the owner's write too: each named
  // entry that grants write (within the mask) counts as world write, unless it names root or
  // the service's user (trusted as the owner is), or root's group or the service's group, which
  // may write no more than the owning group could through the mode bits, and so earn the same
  // warning. With a list, the mode's group bits show the mask, not the owning group: the group's
  // own entry says whether the group may write.
  std::vector<AclEntry> acl;
  if (!ReadAcl(fd, path, &acl)) {
    wxLogError("plugin %s %s has an access control list that cannot be read; %s", what, path,
               consequence);
    return false;
  }
  bool groupWritable = (info.st_mode & S_IWGRP) != 0;
  std::vector<uint32_t> trustedGroupsWriting;  // warned of once nothing is refused
  if (!acl.empty()) {
    uint16_t mask = 0x7;
    for (const AclEntry& entry : acl) {
      if (entry.tag == kAclMask) {
        mask = entry.permissions;
      }
    }
    for (const AclEntry& entry : acl) {
      bool writes = (entry.permissions & mask & kAclWrite) != 0;
      if (entry.tag == kAclGroupObj) {
        groupWritable = writes;
      }
      if (!writes || (entry.tag != kAclUser && entry.tag != kAclGroup)) {
        continue;
      }
      bool isUser = entry.tag == kAclUser;
      if (entry.id != 0 && entry.id != (isUser ? geteuid() : getegid())) {
        wxLogError("plugin %s %s is writable by %s %lu through its access control list; %s", what,
                   path, isUser ? "user" : "group", static_cast<unsigned long>(entry.id),
                   consequence);
        return false;
      }
      if (!isUser) {
        trustedGroupsWriting.push_back(entry.id);
      }
    }
  }
  for (uint32_t group : trustedGroupsWriting) {
    wxLogWarning("plugin %s %s is writable by group %lu through its access control list", what,
                 path, static_cast<unsigned long>(group));
  }
  if (groupWritable) {
    wxLogWarning("plugin %s %s is writable by its group", what, path);
  }
  return true;
}

wxString PluginDirectory(const wxFileName& executable) {
  return executable.GetPath(wxPATH_GET_VOLUME) + "/plugins";
}

std::vector<wxString> ListPluginFiles(const wxString& directory, std::string* problem,
                                      bool* listed) {
  std::vector<wxString> names;
  if (listed != nullptr) {
    *listed = false;
  }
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
  if (listed != nullptr) {
    *listed = true;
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
                      PluginRow& plugin) {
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

// A plug-in that declares its settings keys (TILO_SETTINGS_KEYS) is loaded only when every key
// of its settings file is one it declares: a typo would otherwise leave the setting meant at its
// default without a word. The declaration is data of the plug-in's own library; no code of it
// runs for this.
bool AcceptDeclaredSettings(const wxDynamicLibrary& library, const wxString& path,
                            const wxString& fileName, const PluginRow& plugin) {
  const void* symbol = dlsym(library.GetLibHandle(), TILO_SYMBOL_SETTINGS_KEYS);
  if (symbol == nullptr || plugin.host == nullptr || !plugin.host->Contains(symbol)) {
    return true;
  }
  std::vector<std::string> undeclared =
      UndeclaredSettings(static_cast<const char*>(symbol), plugin.host->plugin().settings);
  for (const std::string& line : undeclared) {
    wxLogError("plugin %s settings file %s: %s; not loaded", fileName, PluginSettingsPath(path),
               wxString::FromUTF8(line));
  }
  return undeclared.empty();
}

// Registers the plug-in for the host functions, with its settings read from its file.
void RegisterHost(const wxDynamicLibrary& library, const wxString& path, const wxString& fileName,
                  PluginRow& plugin) {
  auto host = std::make_shared<HostPlugin>();
  host->fileName = FileNameBytes(fileName);
  wxString settingsPath = PluginSettingsPath(path);
  host->configPath = FileNameBytes(settingsPath);
  host->settings = ReadPluginSettings(settingsPath, fileName);
  plugin.host = HostRegistration::Register(library.GetLibHandle(), std::move(host));
}

// The plug-in among `loaded` that was loaded from the file `identity` describes, or null.
const PluginRow* SameFile(const std::vector<std::unique_ptr<PluginRow>>* loaded,
                          const struct stat& identity) {
  if (loaded != nullptr) {
    for (const std::unique_ptr<PluginRow>& other : *loaded) {
      if (other->library && other->device == identity.st_dev && other->inode == identity.st_ino) {
        return other.get();
      }
    }
  }
  return nullptr;
}

// The plug-in among `loaded` whose library the dynamic loader's `handle` is, or null.
const PluginRow* SameHandle(const std::vector<std::unique_ptr<PluginRow>>* loaded, void* handle) {
  if (loaded != nullptr) {
    for (const std::unique_ptr<PluginRow>& other : *loaded) {
      if (other->library && other->library->GetLibHandle() == handle) {
        return other.get();
      }
    }
  }
  return nullptr;
}

void ReportSameLibrary(const wxString& path, const wxString& fileName, const PluginRow& first) {
  wxLogError(
      "plugin %s (%s) is the same library as plugin %s, already loaded: one file under "
      "two names; not loaded",
      fileName, path, first.route.fileName);
}

}  // namespace

void UnloadRefusedPlugin(PluginRow& plugin) {
  CallUnload(plugin);
  CloseLibrary(plugin);
}

PluginLoadOutcome LoadPluginFile(const wxString& path, const wxString& fileName, void* core,
                                 CoreCallbackFunc callback, PluginRow& plugin,
                                 const std::vector<std::unique_ptr<PluginRow>>* loaded) {
  if (!PluginSafeToLoad(path, "file")) {
    return PluginLoadOutcome::kUnsafe;
  }
  // The dynamic loader loads a file once, whatever name leads to it: a second name would get the
  // first plug-in's library, and Load, Unload and the rest would reach that plug-in twice.
  struct stat identity;
  if (stat(path.fn_str(), &identity) == 0) {
    plugin.device = identity.st_dev;
    plugin.inode = identity.st_ino;
    if (const PluginRow* first = SameFile(loaded, identity)) {
      ReportSameLibrary(path, fileName, *first);
      return PluginLoadOutcome::kSameLibrary;
    }
  }
  // Immediate binding: a plug-in with an unresolved symbol fails here, not in the middle of a
  // call. Symbols stay local to the plug-in.
  auto library = std::make_unique<wxDynamicLibrary>();
  if (!library->Load(path, wxDL_VERBATIM | wxDL_NOW)) {
    return PluginLoadOutcome::kNotOpened;  // the library layer has reported why
  }
  // The file may have been replaced by a link to a loaded one since it was examined. Closing
  // this handle only gives back the reference it took: the library stays for its plug-in.
  if (const PluginRow* first = SameHandle(loaded, library->GetLibHandle())) {
    ReportSameLibrary(path, fileName, *first);
    return PluginLoadOutcome::kSameLibrary;
  }
  plugin.load = Lookup<PluginLoadEntry>(*library, TILO_SYMBOL_LOAD);
  plugin.unload = Lookup<PluginUnloadEntry>(*library, TILO_SYMBOL_UNLOAD);
  plugin.open = Lookup<PluginOpenEntry>(*library, TILO_SYMBOL_OPEN);
  plugin.close = Lookup<PluginCloseEntry>(*library, TILO_SYMBOL_CLOSE);
  plugin.route.read = Lookup<PluginReadEntry>(*library, TILO_SYMBOL_READ);
  plugin.route.write = Lookup<PluginWriteEntry>(*library, TILO_SYMBOL_WRITE);
  plugin.seek = Lookup<PluginEntry>(*library, TILO_SYMBOL_SEEK);
  plugin.route.ioctl = Lookup<PluginIoctlEntry>(*library, TILO_SYMBOL_IOCTL);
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
  if (!AcceptDeclaredSettings(*library, path, fileName, plugin)) {
    plugin.host.reset();
    return PluginLoadOutcome::kUndeclaredSetting;
  }

  CallLoad(plugin, core, callback);
  const PluginInfo& info = plugin.route.info;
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
  plugin.route.fileName = fileName;
  return PluginLoadOutcome::kLoaded;
}
