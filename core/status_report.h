// What the operator's endpoint says of the service and of each plug-in file: the health check's
// verdict (/health) and the status for machines (/status as XML, /status.json as JSON). Built from
// a CoreStatus, a reading the Core takes when asked. Plain values and pure functions: any thread.
//
// The XML is not the module status notice the plug-ins receive (that one keeps its bytes, with its
// bare `<?xml ?>` declaration): it is a well-formed UTF-8 document of its own with the same
// elements and attributes, and more.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// One plug-in file the start found, loaded or not.
struct PluginStatus {
  std::string fileName;  // bytes, as the directory listing gave it
  bool loaded = false;   // in the plug-in table
  std::string problem;   // why it is not loaded; empty when it is
  // The rest only when loaded.
  uint32_t id = 0;
  bool hasOpen = false;  // exports Open; without it the plug-in counts as opened with 0
  int32_t openCode = 0;
  int64_t loadTime = 0;  // milliseconds
  int64_t openTime = 0;
  bool hasSdkVersion = false;  // built with an SDK header that records its version
  uint32_t sdkVersion = 0;     // major << 16 | minor
  int healthState = 0;         // TILO_HEALTH_OK or TILO_HEALTH_DEGRADED
  std::string healthReason;
};

// Where the Core is in its life: starting until Start returns, running until Stop begins, then
// stopping, and stopped once Stop returns.
enum class CorePhase { kStarting, kRunning, kStopping, kStopped };

struct CoreStatus {
  CorePhase phase = CorePhase::kStarting;
  std::string executableName;  // bytes
  // Problems of the plug-in directory itself (missing, unsafe, no *.so in it); empty if none.
  std::string directoryProblem;
  // Loaded plug-ins in table order, then the files that were not loaded, in listing order.
  // Empty until the start has opened the plug-ins.
  std::vector<PluginStatus> plugins;
};

// The service's release, as --version prints it.
extern const char kServiceVersion[];

struct HealthVerdict {
  bool healthy;
  std::string text;  // "running\n", or one line per problem ("a.so: Open returned 5\n")
};
// Healthy only while running, with at least one plug-in loaded, every plug-in file found loaded,
// every Open returned 0 (or absent), and no plug-in degraded.
HealthVerdict JudgeHealth(const CoreStatus& status);

// `<?xml version="1.0" encoding="UTF-8"?>` and one Korvo element, then a newline.
std::string StatusXml(const CoreStatus& status);
// One JSON object, then a newline.
std::string StatusJson(const CoreStatus& status);
