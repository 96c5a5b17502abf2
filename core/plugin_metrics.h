// The figures and the health a plug-in reports through the host functions (tilo_metric_counter,
// tilo_metric_gauge, tilo_metric_add, tilo_metric_set, tilo_health), kept per plug-in for the
// operator's endpoint and the check tool to read.
//
// Registration checks what the plug-in gave, copies it, and hands out a TiloMetric that the table
// owns; the handle's address never changes, so updates go straight to its atomic value without a
// lock and without looking the plug-in up. Registration and reading take the table's lock; an
// update never does. Rendering (names, escaping) is the reader's business: the table keeps the
// plug-in's own name and decoded label values.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/mutex.h"

enum class MetricKind { kCounter, kGauge };

// Label pairs, sorted by name, values decoded (no quotes, no escapes).
using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// The handle the SDK header declares opaque. Constant after registration but for `value`.
struct TiloMetric {
  MetricKind kind = MetricKind::kCounter;
  std::string name;  // as registered; a counter's without a trailing "_total"
  MetricLabels labels;
  std::string help;  // one line, control characters replaced
  std::atomic<int64_t> value{0};
};

// What a reader sees of one metric.
struct MetricReading {
  MetricKind kind;
  std::string name;
  MetricLabels labels;
  std::string help;
  int64_t value;
};

// Parses `labels` as the SDK header describes them (NULL or "" for none) into sorted pairs.
// False, with `problem` saying why, when they do not follow that form. Any thread.
bool ParseMetricLabels(const char* labels, MetricLabels& parsed, std::string& problem);

class PluginMetricTable {
 public:
  // The registered metric for `name` and `labels`, made now if it is new, or null with `problem`
  // saying why (see tilo_metric_counter in the SDK header). Any thread.
  TiloMetric* Register(MetricKind kind, const char* name, const char* labels, const char* help,
                       std::string& problem) EXCLUDES(m_mutex);
  // Every metric with its value now, in registration order. Any thread.
  std::vector<MetricReading> Read() const EXCLUDES(m_mutex);

  // The update functions: relaxed atomics, no lock. Null does nothing.
  static void Add(TiloMetric* metric, int64_t delta);
  static void Set(TiloMetric* metric, int64_t value);

 private:
  mutable pt::Mutex m_mutex;
  // Each element is owned here and never moves or goes while the table lives.
  std::vector<std::unique_ptr<TiloMetric>> m_metrics GUARDED_BY(m_mutex);
};

// A plug-in's own word on its health: OK until it says otherwise.
class PluginHealth {
 public:
  struct Reading {
    int state;           // TILO_HEALTH_OK or TILO_HEALTH_DEGRADED
    std::string reason;  // empty when OK
  };
  // Records `state` (TILO_HEALTH_OK or TILO_HEALTH_DEGRADED) and its reason (ignored for OK;
  // cleaned and cut as the SDK header says), and leaves the reason as recorded in `recorded`.
  // False, changing nothing, for another state. Sets `changed` when the state differs from the
  // one before. Any thread.
  bool Set(int state, const char* reason, bool& changed, std::string& recorded) EXCLUDES(m_mutex);
  Reading Read() const EXCLUDES(m_mutex);

 private:
  mutable pt::Mutex m_mutex;
  int m_state GUARDED_BY(m_mutex) = 0;
  std::string m_reason GUARDED_BY(m_mutex);
};
