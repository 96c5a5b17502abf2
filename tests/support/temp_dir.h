// A fresh directory under /tmp for one test, removed with everything in it when the object goes.
#pragma once

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  // path() + "/" + name
  std::string Path(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Lays out a service installation in `dir`: the built executable symlinked as dir/tiloserver.
// Returns the symlink's path.
std::string InstallServer(const std::string& dir);

// Copies the built test plug-in `binary` (probe, probe_load_only, not_a_plugin) into `pluginDir`
// as `name`, configured by `config`: "key value" pairs separated by blanks (see
// tests/plugins/probe.c), written as the copy's settings file (`key = value` lines in
// "<name>.conf", the plug-in's own settings) when there are any. A copy, not a link: the dynamic
// loader would share one instance between links to the same file.
void InstallTestPlugin(const std::string& pluginDir, const std::string& name,
                       const std::string& config, const std::string& binary = "probe");
