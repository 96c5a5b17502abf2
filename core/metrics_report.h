// A reading of what the core counts, taken when an operator asks for it, and its rendering in the
// Prometheus text exposition format (version 0.0.4). The names, types and labels are those
// docs/metrics.md lists; a plug-in's label is its file name. Plain values and a pure function:
// any thread.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "core/plugin_metrics.h"
#include "core/process_reading.h"
#include "events/plugin_counters.h"

// One plug-in's figures (or those of the posts no plug-in is known for).
struct PluginMetrics {
  std::string fileName;  // bytes, as the directory listing gave it
  uint64_t posted = 0;
  // By PluginCounters::kRefusalCodes.
  std::array<uint64_t, PluginCounters::kRefusalCodes.size()> refused{};
  uint64_t deliveredWrite = 0;
  uint64_t deliveredIoctl = 0;
  uint64_t readsStarted = 0;
  uint64_t missedInReload = 0;  // events a reload's replacement kept from it
  // Read calls skipped, by the reasons of PluginCounters::kReadSkipReasons.
  std::array<uint64_t, PluginCounters::kReadSkipReasons.size()> readsSkipped{};
  uint64_t buffersHeld = 0;
  // Timed deliveries to the plug-in (a sample of them): the wait from the post to the call, and
  // the call's duration by Write and by IOCTL.
  LatencyHistogram::Reading wait;
  LatencyHistogram::Reading writeDuration;
  LatencyHistogram::Reading ioctlDuration;
};

// Whether a plug-in file found at the start runs: loaded, and its Open returned 0 (or it has none).
struct PluginUp {
  std::string fileName;  // bytes
  bool loaded = false;
  bool up = false;
  int32_t openCode = 0;   // when loaded
  bool slowCall = false;  // a watchdog found its Write or IOCTL running past the limit
};

// What a loaded plug-in says of its health (tilo_health): degraded, and why.
struct PluginHealthReading {
  std::string fileName;  // bytes
  bool degraded = false;
  std::string reason;  // when degraded
};

// The metrics one plug-in registered through the host functions, in its registration order.
struct PluginOwnMetrics {
  std::string fileName;  // bytes
  std::vector<MetricReading> readings;
};

struct CoreMetrics {
  // The plug-ins in load order.
  std::vector<PluginMetrics> plugins;
  // Posts whose sender is no loaded plug-in (only posted and refused are counted).
  PluginMetrics other;
  uint64_t requests = 0;
  uint64_t notices = 0;
  // The stop's account: posts refused once delivery had ended, accepted events freed undelivered.
  uint64_t reloads = 0;
  uint64_t refusedAtStop = 0;
  uint64_t freedAtStop = 0;
  uint64_t queuedEvents = 0;
  uint64_t queuedBytes = 0;
  uint64_t payloadBytes = 0;
  bool throttling = false;
  // Taps attached now, and the events they lost because their reader was slow.
  uint64_t taps = 0;
  uint64_t tapDropped = 0;
  // Connections the endpoint closed before their request was complete: the head was late, or
  // the oldest unfinished head made room for a new connection (app/request_heads.h). Filled in
  // by the endpoint; the Core leaves them 0.
  uint64_t closedLateHeads = 0;
  uint64_t closedForRoom = 0;
  double uptimeSeconds = 0;
  // Every plug-in file found at the start, loaded or not (empty until the start has opened them).
  std::vector<PluginUp> up;
  // Every loaded plug-in's health, in table order.
  std::vector<PluginHealthReading> health;
  ProcessReading process;
  // What the plug-ins count themselves, in table order; printed after the core's own figures.
  std::vector<PluginOwnMetrics> pluginOwn;
};

// The family name under which a plug-in's metric appears: "tiloserver_plugin_" and its name, and
// "_total" for a counter.
std::string PluginMetricFamily(MetricKind kind, const std::string& name);

// The label value of the posts no plug-in is known for; no plug-in file is named so.
inline constexpr char kOtherPluginLabel[] = "(other)";

// The name a refusal's result code is counted under (the `reason` label): "queue_full" for
// TILO_RESULT_NO_MEMORY, "refused", "no_sequence", "sequence_full", "throttled".
const char* RefusalReason(int32_t code);

// The exposition text: every metric with its HELP and TYPE lines, ending in a newline.
std::string PrometheusText(const CoreMetrics& metrics);

// `bytes` as a label value: backslash, double quote and line feed escaped; bytes that are not
// UTF-8 (a file name may hold any) each become U+FFFD, so the text stays valid UTF-8.
std::string PrometheusLabelValue(const std::string& bytes);
