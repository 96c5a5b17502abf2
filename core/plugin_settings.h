// A plug-in's own settings file, plugins/<name>.conf beside the plug-in: read once, before the
// plug-in's "Load", and handed to it through tilo_config.
//
// Format, one entry per line: `key = value`; blank lines and lines whose first non-blank
// character is '#' are skipped. Keys are made of A-Z a-z 0-9 _ . - and appear once; the value is
// everything after the first '=', without blanks around it (so '#' inside a value is kept). A
// line that is none of these, a NUL byte or a repeated key makes the file malformed.
//
// A file that is malformed, too large, unreadable or fails the plug-in file rule (owner, mode,
// regular file) is not used at all: the plug-in loads without settings, after an error line per
// fault naming the file (and the line). Half a file is never used: a plug-in whose settings are
// partly missing could act on defaults nobody chose. An absent file is no fault.
//
// Secrets: a setting whose key or value marks a secret is never printed with its value, and the
// user information of a URL never at all, wherever settings are shown (PrintableSettingValue,
// the one rule of tiloserver/tilo_secrets.h that plug-ins use too); a file holding a secret key
// that others than its owner may read gets a warning.
#pragma once

#include <wx/string.h>

#include <map>
#include <string>
#include <vector>

using PluginSettings = std::map<std::string, std::string>;

// A fault of a settings text: its line (from 1) and what is wrong.
struct SettingsFault {
  int line;
  std::string reason;
};

// Parses `text`. Returns the faults (every one, in line order); `settings` holds the entries
// when there are none and is empty otherwise. Pure; any thread.
std::vector<SettingsFault> ParsePluginSettings(const std::string& text, PluginSettings& settings);

// Reads and parses the settings file at `path` for the plug-in `fileName`, logging every fault
// with the file (and line), and returns the settings; empty when the file is absent or not used.
// Never blocks on what sits at the path. Main thread (logs through wxLog).
PluginSettings ReadPluginSettings(const wxString& path, const wxString& fileName);

// Whether `key` names a secret (tilo_secret_key: "api_key", "db.Password", "pwd", "jwt", ...).
// Pure; any thread.
bool IsSecretSettingKey(const std::string& key);

// `value` as it may be shown for `key` (tilo_mask_setting): "<hidden>" for a secret key or a
// value that is one ("Bearer ...", a PEM block); otherwise the value with everything between
// each "://" and its last '@' masked ("nats://<hidden>@host"). Pure; any thread.
// A key the plug-in's declaration `declared` (when given) marks secret is hidden whole too.
std::string PrintableSettingValue(const std::string& key, const std::string& value,
                                  const char* declared = nullptr);

// The settings file of the plug-in file `pluginPath`: the same directory and name, ".so"
// replaced by ".conf" (a name without ".so" gets ".conf" appended).
wxString PluginSettingsPath(const wxString& pluginPath);

// The keys of `settings` that the plug-in's declaration `declared` (TILO_SETTINGS_KEYS) does not
// admit, each as the line the start, the configuration check and the check tool all print:
// unknown setting "hots" (did you mean "host"?). None when every key is declared. Pure.
std::vector<std::string> UndeclaredSettings(const char* declared, const PluginSettings& settings);
