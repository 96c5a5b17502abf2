// Reads and sets the Core's private state for the tests.
#pragma once

#include "core/core.h"

class CoreTestPeer {
 public:
  static bool HasWakeup(const Core& core) { return core.m_wakeup != nullptr; }
  static bool MemoryLow(const Core& core) { return core.m_memoryLow; }
  static void SetMemoryLow(Core& core, bool low) { core.m_memoryLow = low; }
  static void SetThrottled(Core& core) {
    core.m_memoryLow = true;
    core.m_lowMemoryTime = 1700000000;
  }
  static time_t LowMemoryTime(const Core& core) { return core.m_lowMemoryTime; }
  static const std::vector<PluginRecord>& Plugins(const Core& core) { return core.m_plugins; }
  static std::vector<PluginRecord>& Plugins(Core& core) { return core.m_plugins; }
  static void SetSources(Core& core, const MonitorSources& sources) { core.m_sources = sources; }
  // The queue's bound, and the bytes it counts now (queued, in delivery, posts under way).
  static void SetQueueLimit(Core& core, size_t bytes) { core.m_eventQueue.SetLimitForTest(bytes); }
  static size_t QueuedBytes(const Core& core) { return core.m_eventQueue.Bytes(); }
  // File names of the table's rows, in table order.
  static std::vector<std::string> TableOrder(const Core& core) {
    std::vector<std::string> names;
    for (const PluginRecord& plugin : core.m_plugins) {
      names.push_back(plugin.fileName.ToStdString());
    }
    return names;
  }
};
