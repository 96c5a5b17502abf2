// The system monitor's way to the router: each call forwards to the Router's own step.
#pragma once

#include "events/router.h"
#include "monitor/monitor_port.h"

class RouterPort : public MonitorPort {
 public:
  explicit RouterPort(Router& router) : m_router(router) {}

  // With --verbose (the log's verbose flag), each notice is also logged at debug level, payload
  // and all, so an operator sees what the plug-ins are told.
  void PostNotice(const std::string& payload, uint32_t type, uint32_t eventClass) override;
  void SetThrottled(bool throttled) override { m_router.SetThrottled(throttled); }
  void StartInitialReads() override { m_router.StartInitialReads(); }

 private:
  Router& m_router;
};
