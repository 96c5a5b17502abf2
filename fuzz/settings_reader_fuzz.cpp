// core.xml from arbitrary bytes: reading never crashes, and whatever value is read, the file the
// core rewrites from it reads back as the same value without any complaint and is already in
// normal form (rewriting it again gives the same bytes).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "monitor/documents.h"
#include "monitor/settings_file.h"

namespace {

// A directory of its own, on tmpfs where there is one: the atomic save flushes to disk on every
// run. Removed at exit.
char g_dir[64];

void RemoveDirectory() {
  unlink((std::string(g_dir) + "/core.xml").c_str());
  rmdir(g_dir);
}

std::string SettingsPath() {
  if (g_dir[0] == '\0') {
    snprintf(g_dir, sizeof g_dir, "/dev/shm/tilo-fuzz-XXXXXX");
    if (mkdtemp(g_dir) == nullptr) {
      snprintf(g_dir, sizeof g_dir, "/tmp/tilo-fuzz-XXXXXX");
      if (mkdtemp(g_dir) == nullptr) {
        abort();
      }
    }
    atexit(RemoveDirectory);
  }
  return std::string(g_dir) + "/core.xml";
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = SettingsPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  SettingsReading reading = ReadSettingsFile(path);
  bool enabled = reading.enabled;
  if (size <= kMaxSettingsBytes &&
      reading.enabled !=
          ParseSettings(std::string(reinterpret_cast<const char*>(data), size)).enabled) {
    fprintf(stderr, "the file and its bytes read differently\n");
    abort();
  }
  if (!SaveDocumentAtomically(SettingsDocument(enabled), path)) {
    abort();
  }
  std::string rewritten = Contents(path);
  if (ReadSettingsFile(path).enabled != enabled || !ReadSettingsFile(path).problem.empty()) {
    fprintf(stderr, "read %d, rewrote a file that reads otherwise:\n%s\n", enabled,
            rewritten.c_str());
    abort();
  }
  if (!SaveDocumentAtomically(SettingsDocument(ReadSettingsFile(path).enabled), path) ||
      Contents(path) != rewritten) {
    fprintf(stderr, "the rewritten file is not in normal form:\n%s\n", rewritten.c_str());
    abort();
  }
  return 0;
}
