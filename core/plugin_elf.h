// What a plug-in file is, read from its ELF headers and its dynamic symbol table with libelf: the
// file is only read, never mapped for execution, so none of its code (not even a constructor)
// runs. The configuration check tells from it what a start would refuse before any plug-in is
// loaded.
#pragma once

#include <stdint.h>

#include <string>

struct PluginElfReport {
  // Empty when the file is an ELF shared object this process could load (same class, byte order
  // and machine as the running executable, with a dynamic symbol table); otherwise why not, as a
  // phrase that follows the file's name: "is not an ELF file", ...
  std::string problem;
  bool exportsLoad = false;        // a defined function "Load" in the dynamic symbol table
  bool exportsSdkVersion = false;  // a defined object named TILO_SYMBOL_SDK_VERSION
  bool sdkVersionKnown = false;    // its value could be read from the file
  uint32_t sdkVersion = 0;         // major << 16 | minor, when known
  // The settings keys it declares (TILO_SETTINGS_KEYS), when it declares any and they could be
  // read from the file.
  bool declaresSettings = false;
  std::string settingsKeys;
};

// Reads the file at `path`. Never blocks on what sits at the path (a FIFO, a device is reported
// as a problem). Any thread.
PluginElfReport InspectPluginElf(const std::string& path);
