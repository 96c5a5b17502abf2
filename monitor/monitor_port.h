// What the system monitor needs of the event routing, and no more: a way to post the core's
// notices to the plug-ins, to switch video throttling, and to start the plug-ins' initial Read
// calls once per start. The core hands the monitor an implementation that forwards to its router.
#pragma once

#include <stdint.h>

#include <string>

class MonitorPort {
 public:
  virtual ~MonitorPort() = default;
  // A notice from the core to the plug-ins: `payload` (no terminating NUL) as an event of `type`
  // and `eventClass`. Never refused for a full queue. Any thread.
  virtual void PostNotice(const std::string& payload, uint32_t type, uint32_t eventClass) = 0;
  // Refuses stream events from plug-ins while set. Any thread.
  virtual void SetThrottled(bool throttled) = 0;
  // Starts the initial Read of every plug-in that accepts Read calls. Scheduler thread, once per
  // start.
  virtual void StartInitialReads() = 0;
};
