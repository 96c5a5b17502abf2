// The SystemMonitor's background thread. Once: SystemMonitor::BeginScheduling (the initial
// Reads, the memory ceiling, the settings). Then every ~100 ms: one SystemMonitor::RunCycle.
// Joinable: owned by the SystemMonitor, started last at start and stopped first at stop
// (signal, join).
#pragma once

#include "runtime/pt_thread.h"

class SystemMonitor;

class SchedulerThread : public pt::thread {
 public:
  explicit SchedulerThread(SystemMonitor& monitor) : pt::thread(false), m_monitor(monitor) {}
  ~SchedulerThread() override { waitfor(); }

 protected:
  void run() override;

 private:
  SystemMonitor& m_monitor;
};
