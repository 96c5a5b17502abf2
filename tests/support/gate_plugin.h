// Calls the exports of a loaded copy of tests/plugins/gate.c, whose Write holds up delivery until
// the test opens its gate. Main thread only.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/plugin_host.h"

class Gate {
 public:
  Gate(const PluginHost& host, const std::string& name) {
    void* handle = dlopen(host.PluginPath(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr) << name << " is not loaded";
    m_entered = reinterpret_cast<int (*)()>(dlsym(handle, "gate_entered"));
    m_open = reinterpret_cast<void (*)()>(dlsym(handle, "gate_open"));
    dlclose(handle);  // the Core still holds the library
  }
  // Writes that have begun.
  int Entered() const { return m_entered(); }
  // Lets every Write, present and later, return at once.
  void Open() const { m_open(); }

 private:
  int (*m_entered)();
  void (*m_open)();
};
