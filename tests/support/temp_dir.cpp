#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

TempDir::TempDir() {
  char pattern[] = "/tmp/tilo-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::string InstallServer(const std::string& dir) {
  std::string link = dir + "/tiloserver";
  std::filesystem::create_symlink(TILOSERVER_PATH, link);
  return link;
}
