// The Core's background watcher. Once: starts the initial Read of every plug-in that accepts
// Read calls, works out the memory ceiling, loads (and rewrites and publishes) the settings. Then
// every ~100 ms: reports a wall-clock jump of 2 s or more as a text notice, and, while throttling
// is enabled, publishes the throttle notice in its first cycle and compares the allocated bytes
// with the ceiling once per wall-clock second, feeding the throttling decision.
// Joinable: owned by the Core, started last at start and stopped first at stop (signal, join).
#pragma once

#include "runtime/pt_thread.h"

class Core;

class SchedulerThread : public pt::thread {
 public:
  explicit SchedulerThread(Core& core) : pt::thread(false), m_core(core) {}
  ~SchedulerThread() override { waitfor(); }

 protected:
  void run() override;

 private:
  Core& m_core;
};
