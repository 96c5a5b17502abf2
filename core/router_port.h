// The system monitor's way to the router: each call forwards to the Router's own step.
#pragma once

#include "events/router.h"
#include "monitor/monitor_port.h"

class RouterPort : public MonitorPort {
 public:
  explicit RouterPort(Router& router) : m_router(router) {}

  void PostNotice(const std::string& payload, uint32_t type, uint32_t eventClass) override {
    m_router.PostNotice(payload, type, eventClass);
  }
  void SetThrottled(bool throttled) override { m_router.SetThrottled(throttled); }
  void StartInitialReads() override { m_router.StartInitialReads(); }

 private:
  Router& m_router;
};
