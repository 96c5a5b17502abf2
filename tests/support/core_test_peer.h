// What the tests reach inside a Core: its Router and SystemMonitor (each through its public
// interface), and the rows of its plug-in table as the lifecycle left them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/plugin_table.h"
#include "events/router.h"
#include "monitor/system_monitor.h"

class CoreTestPeer {
 public:
  static Router& RouterOf(Core& core) { return *core.m_router; }
  static SystemMonitor& MonitorOf(Core& core) { return *core.m_monitor; }
  static const std::vector<std::unique_ptr<PluginRow>>& Plugins(const Core& core) {
    return core.m_table->Rows();
  }
  // File names of the table's rows, in table order.
  static std::vector<std::string> TableOrder(const Core& core) {
    std::vector<std::string> names;
    for (const std::unique_ptr<PluginRow>& plugin : core.m_table->Rows()) {
      names.push_back(plugin->route.fileName.ToStdString());
    }
    return names;
  }
};
