/*
 * Creates and removes one directory per test, and lays out in it a symlink to the built server and
 * copies of the built test plug-ins, with their settings files written from "key value" pairs.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/plugin_settings.h"
#include "runtime/file_names.h"

TempDir::TempDir() {
  char pattern[] = "/tmp/tilo-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error-code form keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(m_path, ignored);
}

std::string InstallServer(const std::string& dir) {
  std::string link = dir + "/tiloserver";
  std::filesystem::create_symlink(TILOSERVER_PATH, link);
  return link;
}

void InstallTestPlugin(const std::string& pluginDir, const std::string& name,
                       const std::string& config, const std::string& binary) {
  std::string path = pluginDir + "/" + name;
  // copy_file with default options throws when the target exists, so each name can be installed
  // only once per directory.
  std::filesystem::copy_file(std::string(TILO_TEST_PLUGIN_DIR) + "/" + binary + ".so", path);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  std::istringstream pairs(config);
  std::string settings;
  std::string key;
  std::string value;
  // Words are read two at a time, and an odd last word is dropped: "id 0x123 poster 1" gives "id =
  // 0x123\nposter = 1\n".
  while (pairs >> key >> value) {
    settings += key + " = " + value + "\n";
  }
  // Without pairs no settings file is written at all.
  if (!settings.empty()) {
    std::ofstream(PluginSettingsPath(FileNameFromBytes(path)).fn_str()) << settings;
  }
}
