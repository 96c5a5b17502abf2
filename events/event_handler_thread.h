// The Router's one delivery thread. It sleeps on the Router's wake-up and, each time it
// wakes, drains the event queue: every event, in queue order, to every receiving plug-in in table
// order, one call at a time (Router::DrainQueue). At a stop (the queue closed first) it delivers
// every event accepted before the close, then ends. Joinable: owned by the Router, which starts it
// once the plug-ins are open and stops it first thing at stop (signal, wake, join).
#pragma once

#include "runtime/pt_thread.h"

class Router;

class EventHandlerThread : public pt::thread {
 public:
  explicit EventHandlerThread(Router& router) : pt::thread(false), m_router(router) {}
  ~EventHandlerThread() override { waitfor(); }

 protected:
  void run() override;

 private:
  Router& m_router;
};
