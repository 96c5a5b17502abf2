// Opening one plug-in file the way the core does, shared by the core's loader and the plug-in
// check tool so that both apply the same permission rule, the same library flags, the same
// symbol lookup and the same Load records.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <wx/filename.h>
#include <wx/string.h>

#include <vector>

#include <memory>

#include "core/plugin_row.h"
#include "tiloserver/tilo_plugin.h"

// The service often runs as root: code that anyone but root and the service's own user may
// replace is never loaded, and code that a group may replace is loaded with a warning. The rule
// applies to what the path finally names, after symlinks. `what` ("file" or "directory") names
// the kind of path in the message; a file must be a regular file (never a FIFO or a device, which
// would block or worse). A path that cannot be examined passes: whoever opens it next reports
// what is wrong. Never blocks. Logs through wxLog; main thread.
bool PluginSafeToLoad(const wxString& path, const char* what);
// The same rule on what a path already names (`info`, from stat or fstat), for a file opened by
// the caller: `fd` is its descriptor, or -1 when only `path` names it. An access control list
// counts with the mode: an entry that lets another user or group write (within the list's mask)
// refuses the file as world write does, unless it names root or the service's user; one that
// lets root's group or the service's group write is a warning, as the owning group's write bit
// is; a list that cannot be understood refuses it too. `consequence` ends each message ("not
// loaded", "not used"). Main thread.
bool PluginFileRuleHolds(const struct stat& info, int fd, const wxString& path, const char* what,
                         const char* consequence);

// The plug-in directory of the service started as `executable`: "plugins" beside it.
wxString PluginDirectory(const wxFileName& executable);
// The files a start tries in `directory`, in the order the listing yields them: names matching
// "*.so" (case-sensitive, never a name that begins with a dot), files only, links followed. Logs a
// warning when the directory does not exist or holds none, and returns none, after an error, when
// the directory fails the permission rule. Start and the configuration check both list through
// it, so that both see the same files. When none is returned and `problem` is given, it is set to
// why, for the health report ("plugin directory D does not exist", ...). With `listed`, it says
// whether the directory could be listed at all (true for one that holds no plug-in). Main thread
// (logs through wxLog).
std::vector<wxString> ListPluginFiles(const wxString& directory, std::string* problem = nullptr,
                                      bool* listed = nullptr);

// How far LoadPluginFile got.
enum class PluginLoadOutcome {
  kLoaded,       // "Load" returned 0 with loadError 0: the plug-in is in `plugin`
  kUnsafe,       // refused by the permission rule; not opened
  kNotOpened,    // the dynamic loader refused the file (the library layer has logged why)
  kNoLoad,       // the library exports no "Load": not a plug-in
  kLoadFailed,   // "Load" returned non-zero or set loadError; logged with both codes
  kReservedId,   // "Load" succeeded with ID 0 or 0x80000000; logged, Unload called, closed
  kNewerSdk,     // built for a newer major SDK version than the service's; logged, Load not called
  kSameLibrary,  // the library of a plug-in already loaded, under another name; logged, no call
  kUndeclaredSetting,  // its settings file holds a key its declaration does not admit; logged,
                       // Load not called
};

// Checks the permission rule for `path`, opens the library with immediate binding and local
// symbols, looks up every entry, reads the SDK version the plug-in was built with (logged; a
// newer major version is refused), reads its settings file (see plugin_settings.h), registers it
// for the host functions (`plugin.host`, which the caller keeps until Unload has returned), and
// calls "Load" with LoadArgs carrying `core` and `callback`.
// Fills `plugin` with the library, the entries, the PluginInfo as Load left it, Load's return
// value (`loadCode`) and its duration; on kLoaded the caller owns the open library through
// `plugin.library`, otherwise it has been closed again. `fileName` names the plug-in in messages.
// A plug-in whose Load succeeded but whose ID is reserved is refused like one whose Load failed,
// except that it gets its Unload first (see UnloadRefusedPlugin). Main thread (the library layer
// logs).
// With `loaded` (the plug-ins accepted so far), a file that is the library of one of them under
// another name (a symlink or hard link to the same file: the same device and inode, or the
// dynamic loader hands out the same library) is refused before any of its code runs, with an
// error naming both; its library handle is given back without an Unload, which would reach the
// plug-in that stays.
PluginLoadOutcome LoadPluginFile(const wxString& path, const wxString& fileName, void* core,
                                 CoreCallbackFunc callback, PluginRow& plugin,
                                 const std::vector<std::unique_ptr<PluginRow>>* loaded = nullptr);

// Refuses a plug-in after its Load succeeded: calls its Unload, if exported, and closes its
// library. Load may have started threads of the plug-in's own (it may post from Load on); Unload
// is where it ends them, so the library never goes while its code still runs. Main thread.
void UnloadRefusedPlugin(PluginRow& plugin);
