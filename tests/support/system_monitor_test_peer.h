// What the tests reach inside a SystemMonitor: the scheduler's steps, run on the test's thread
// while no scheduler thread runs, and a text notice posted as the monitor posts its own.
#pragma once

#include <time.h>
#include <wx/string.h>

#include "monitor/system_monitor.h"

class SystemMonitorTestPeer {
 public:
  static SchedulerCycle BeginScheduling(SystemMonitor& monitor) {
    return monitor.BeginScheduling();
  }
  static void RunCycle(SystemMonitor& monitor, SchedulerCycle& cycle) { monitor.RunCycle(cycle); }
  static void UpdateThrottle(SystemMonitor& monitor, bool over, time_t now, int64_t elapsed) {
    monitor.UpdateThrottle(over, now, elapsed);
  }
  static void PostMessage(SystemMonitor& monitor, const wxString& text) {
    monitor.PostMessage(text);
  }
};
