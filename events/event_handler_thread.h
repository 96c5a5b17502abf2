// The Core's one delivery thread. It sleeps on the Core's wake-up trigger and, each time it
// wakes, drains the event queue: every event, in queue order, to every receiving plug-in in table
// order, one call at a time (Core::DrainQueue). At a stop it still delivers what was queued when
// it saw the stop, then ends. Joinable: owned by the Core, which starts it once
// the plug-ins are open and stops it first thing at stop (signal, wake, join).
#pragma once

#include "runtime/pt_thread.h"

class Core;

class EventHandlerThread : public pt::thread {
 public:
  explicit EventHandlerThread(Core& core) : pt::thread(false), m_core(core) {}
  ~EventHandlerThread() override { waitfor(); }

 protected:
  void run() override;

 private:
  Core& m_core;
};
