// Reading and parsing a plug-in's own settings file.
#include "core/plugin_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>

#include "core/plugin_loader.h"
#include "tiloserver/tilo_secrets.h"
#include "tiloserver/tilo_settings_keys.h"

namespace {

// A settings file is a few lines of text; anything larger is a mistake (or a device).
const off_t kMaxSettingsBytes = 1 << 20;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) {
    ++begin;
  }
  while (end > begin && IsBlank(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

bool ValidKey(const std::string& key) {
  if (key.empty()) {
    return false;
  }
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsSecretSettingKey(const std::string& key) {
  return tilo_secret_key(key.c_str()) != 0;
}

std::string PrintableSettingValue(const std::string& key, const std::string& value,
                                  const char* declared) {
  int secret = 0;
  if (declared != nullptr && tilo_settings_key_declared(declared, key.c_str(), &secret) && secret) {
    return TILO_HIDDEN;
  }
  std::string shown(value.size() + 1, '\0');
  size_t length = tilo_mask_setting(key.c_str(), value.c_str(), shown.data(), shown.size());
  if (length >= shown.size()) {
    shown.assign(length + 1, '\0');
    tilo_mask_setting(key.c_str(), value.c_str(), shown.data(), shown.size());
  }
  shown.resize(length);
  return shown;
}

std::vector<SettingsFault> ParsePluginSettings(const std::string& text, PluginSettings& settings) {
  std::vector<SettingsFault> faults;
  settings.clear();
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    ++number;
    const std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (line.find('\0') != std::string::npos) {
      faults.push_back({number, "a NUL byte"});
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      faults.push_back({number, "not 'key = value'"});
      continue;
    }
    std::string key = Trim(line.substr(0, equals));
    if (!ValidKey(key)) {
      faults.push_back({number, "a key must be one or more of A-Z a-z 0-9 _ . -"});
      continue;
    }
    if (!settings.emplace(key, Trim(line.substr(equals + 1))).second) {
      faults.push_back({number, "key '" + key + "' given before"});
    }
  }
  if (!faults.empty()) {
    settings.clear();
  }
  return faults;
}

namespace {

// A secret in a file that others may read is no secret: said once per file, naming the keys
// (never their values).
void WarnOfReadableSecrets(const struct stat& info, const wxString& path,
                           const PluginSettings& settings) {
  if ((info.st_mode & (S_IRGRP | S_IROTH)) == 0) {
    return;
  }
  std::string keys;
  for (const auto& entry : settings) {
    if (IsSecretSettingKey(entry.first)) {
      keys += (keys.empty() ? "" : ", ") + entry.first;
    }
  }
  if (!keys.empty()) {
    wxLogWarning(
        "settings file %s holds secrets (%s) and is readable by others than its owner "
        "(mode %04o); make it readable by the service's user only (chmod 600)",
        path, keys.c_str(), static_cast<unsigned>(info.st_mode & 07777));
  }
}

}  // namespace

wxString PluginSettingsPath(const wxString& pluginPath) {
  wxString stem = pluginPath;
  if (stem.EndsWith(".so")) {
    stem.RemoveLast(3);
  }
  return stem + ".conf";
}

PluginSettings ReadPluginSettings(const wxString& path, const wxString& fileName) {
  PluginSettings settings;
  // Non-blocking: a FIFO at the path must not hold up the start.
  int fd = open(path.fn_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT) {
      wxLogError("settings file %s of plugin %s cannot be opened (%s); it loads without settings",
                 path, fileName, strerror(errno));
    }
    return settings;
  }
  // The rule is checked on what was opened, so the file cannot be swapped in between.
  struct stat info;
  bool usable =
      fstat(fd, &info) == 0 && PluginFileRuleHolds(info, fd, path, "settings file", "not used");
  if (usable && info.st_size > kMaxSettingsBytes) {
    wxLogError("settings file %s is larger than %ld bytes; not used", path,
               static_cast<long>(kMaxSettingsBytes));
    usable = false;
  }
  std::string text;
  if (usable) {
    text.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < text.size()) {
      ssize_t got = read(fd, &text[done], text.size() - done);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      done += static_cast<size_t>(got);
    }
    text.resize(done);
  }
  close(fd);
  if (!usable) {
    wxLogError("plugin %s loads without settings", fileName);
    return settings;
  }
  std::vector<SettingsFault> faults = ParsePluginSettings(text, settings);
  for (const SettingsFault& fault : faults) {
    wxLogError("settings file %s line %d: %s", path, fault.line, fault.reason.c_str());
  }
  if (!faults.empty()) {
    wxLogError("settings file %s is malformed; plugin %s loads without settings", path, fileName);
    return settings;
  }
  WarnOfReadableSecrets(info, path, settings);
  return settings;
}

std::vector<std::string> UndeclaredSettings(const char* declared, const PluginSettings& settings) {
  std::vector<std::string> lines;
  for (const auto& [key, value] : settings) {
    if (tilo_settings_key_declared(declared, key.c_str(), nullptr)) {
      continue;
    }
    char nearest[160];
    std::string line = "unknown setting \"" + key + "\"";
    if (tilo_settings_key_nearest(declared, key.c_str(), nearest, sizeof nearest)) {
      line += std::string(" (did you mean \"") + nearest + "\"?)";
    }
    lines.push_back(line);
  }
  return lines;
}
