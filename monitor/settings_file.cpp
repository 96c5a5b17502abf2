#include "monitor/settings_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

bool ReadThrottlingSetting(const std::string& path) {
  TiXmlDocument document;
  if (!document.LoadFile(path)) {
    return true;
  }
  const TiXmlElement* root = document.FirstChildElement();
  const TiXmlElement* memory = root != nullptr ? root->FirstChildElement("Memory") : nullptr;
  int value = 0;
  if (memory == nullptr || memory->QueryIntAttribute("Throttling", &value) != TIXML_SUCCESS) {
    return true;
  }
  return value != 0;
}

bool SaveDocumentAtomically(const TiXmlDocument& document, const std::string& path) {
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string temporary = directory + "/.core.xml.XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    return false;
  }
  fchmod(fd, 0644);
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  bool written = document.SaveFile(file) && fflush(file) == 0 && fsync(fd) == 0;
  written = fclose(file) == 0 && written;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}
