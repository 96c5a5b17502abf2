// What the tests reach inside a Core: its Router and SystemMonitor (each through its public
// interface), and the rows of its plug-in table as the lifecycle left them.
#pragma once

#include "core/core.h"

class CoreTestPeer {
 public:
  static Router& RouterOf(Core& core) { return core.m_router; }
  static SystemMonitor& MonitorOf(Core& core) { return core.m_monitor; }
  static const std::vector<PluginRecord>& Plugins(const Core& core) { return core.m_plugins; }
  // File names of the table's rows, in table order.
  static std::vector<std::string> TableOrder(const Core& core) {
    std::vector<std::string> names;
    for (const PluginRecord& plugin : core.m_plugins) {
      names.push_back(plugin.fileName.ToStdString());
    }
    return names;
  }
};
