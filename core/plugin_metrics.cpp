/*
 * Checks, stores and reads back the metrics and health state a plug-in reports. Register validates
 * the name with ValidName and the labels with ParseMetricLabels before it takes the table lock,
 * then returns either the existing series with the same key and labels or a newly appended
 * TiloMetric held by unique_ptr, so its address stays fixed. Add and Set touch only that metric's
 * atomic value, take no lock, and drop updates the metric's kind does not allow. PluginHealth
 * keeps its state and reason under its own lock, and OneLine cleans both help texts and reasons.
 */
#include "core/plugin_metrics.h"

#include <string.h>

#include <algorithm>

#include "tiloserver/tilo_plugin.h"

namespace {

bool IsLower(char c) {
  return c >= 'a' && c <= 'z';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
// Label names may start with a letter of either case or an underscore, and only later characters
// may be digits, so "Up_2" passes and "2a" does not.
bool IsLabelNameChar(char c, bool first) {
  return IsLower(c) || (c >= 'A' && c <= 'Z') || c == '_' || (!first && IsDigit(c));
}
bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool EndsWith(const std::string& text, const char* tail) {
  size_t length = strlen(tail);
  return text.size() >= length && text.compare(text.size() - length, length, tail) == 0;
}

// One line of at most `limit` bytes: control characters become spaces.
std::string OneLine(const char* text, size_t limit) {
  std::string line;
  // A null text gives an empty line, and copying stops at the terminator or once `limit` bytes are
  // kept, so "two\nlines" becomes "two lines". Bytes of 0x80 and above are kept unchanged.
  for (const char* at = text; at != nullptr && *at != '\0' && line.size() < limit; ++at) {
    auto byte = static_cast<unsigned char>(*at);
    line += (byte < 0x20 || byte == 0x7F) ? ' ' : *at;
  }
  return line;
}

bool ValidName(MetricKind kind, const char* name, std::string& problem) {
  if (name == nullptr || *name == '\0') {
    problem = "no name";
    return false;
  }
  size_t length = strlen(name);
  if (length > TILO_METRIC_NAME_MAX) {
    problem = "name longer than " + std::to_string(TILO_METRIC_NAME_MAX) + " bytes";
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    // The first byte must be a lowercase letter or an underscore, and later bytes may also be
    // digits, so "_private2" passes while "2fast", "Published" and "a-b" fail.
    if (!IsLower(name[i]) && name[i] != '_' && (i == 0 || !IsDigit(name[i]))) {
      problem = "name is not of the form [a-z_][a-z0-9_]*";
      return false;
    }
  }
  // Register strips "_total" from a counter's name, so a gauge ending in it would take the same
  // exposed form as a counter.
  if (kind == MetricKind::kGauge && EndsWith(name, "_total")) {
    problem = "a gauge's name may not end in _total";
    return false;
  }
  // For a counter, stripping "_total" from exactly "_total" would leave an empty key.
  if (kind == MetricKind::kCounter && strcmp(name, "_total") == 0) {
    problem = "name is only _total";
    return false;
  }
  return true;
}

}  // namespace

bool ParseMetricLabels(const char* labels, MetricLabels& parsed, std::string& problem) {
  // The output is cleared first, so a refused or empty input never leaves earlier pairs behind.
  parsed.clear();
  if (labels == nullptr) {
    return true;
  }
  // The bound applies to the whole raw text, quotes and blanks included, before any parsing.
  if (strlen(labels) > TILO_METRIC_LABELS_MAX) {
    problem = "labels longer than " + std::to_string(TILO_METRIC_LABELS_MAX) + " bytes";
    return false;
  }
  const char* at = labels;
  auto skipBlanks = [&] {
    while (IsBlank(*at)) {
      ++at;
    }
  };
  for (skipBlanks(); *at != '\0';) {
    std::string name;
    while (IsLabelNameChar(*at, name.empty())) {
      name += *at++;
    }
    skipBlanks();
    // This catches an empty name (as in "=\"1\"") and a name followed by anything other than
    // optional blanks and '='.
    if (name.empty() || *at != '=') {
      problem = "labels are not of the form name=\"value\",...";
      return false;
    }
    if (name.compare(0, 2, "__") == 0 || name == "plugin") {
      problem = "label name " + name + " is reserved";
      return false;
    }
    ++at;
    skipBlanks();
    if (*at != '"') {
      problem = "the value of label " + name + " is not in double quotes";
      return false;
    }
    std::string value;
    for (++at; *at != '"'; ++at) {
      if (*at == '\0') {
        problem = "the value of label " + name + " has no closing quote";
        return false;
      }
      // A backslash right before the terminator reaches the escape error, not the missing-quote
      // check, and that error also ends the scan.
      if (*at == '\\') {
        ++at;
        if (*at == 'n') {
          value += '\n';
        } else if (*at == '\\' || *at == '"') {
          value += *at;
        } else {
          problem = "the value of label " + name + " has an escape other than \\\\, \\\" or \\n";
          return false;
        }
      } else {
        value += *at;
      }
    }
    // This steps past the closing quote.
    ++at;
    // The duplicate check is a linear scan over the pairs kept so far, and it compares names only.
    for (const auto& pair : parsed) {
      if (pair.first == name) {
        problem = "label " + name + " appears twice";
        return false;
      }
    }
    parsed.emplace_back(std::move(name), std::move(value));
    skipBlanks();
    // A trailing comma followed only by blanks is accepted, because the loop then meets the
    // terminator.
    if (*at == ',') {
      ++at;
      skipBlanks();
    } else if (*at != '\0') {
      problem = "labels are not separated by commas";
      return false;
    }
  }
  // Names are unique by this point, so the sort orders by name alone. Register compares these
  // sorted vectors, so "b=..,a=.." and "a=..,b=.." find the same series.
  std::sort(parsed.begin(), parsed.end());
  return true;
}

TiloMetric* PluginMetricTable::Register(MetricKind kind, const char* name, const char* labels,
                                        const char* help, std::string& problem) {
  MetricLabels parsed;
  if (!ValidName(kind, name, problem) || !ParseMetricLabels(labels, parsed, problem)) {
    return nullptr;
  }
  // For example, counter "dropped_total" and counter "dropped" both get the key "dropped", so they
  // name one series.
  std::string key = name;
  if (kind == MetricKind::kCounter && EndsWith(key, "_total")) {
    key.resize(key.size() - strlen("_total"));  // the exposed name gets it back
  }
  pt::MutexLock lock(m_mutex);
  for (const auto& metric : m_metrics) {
    if (metric->name != key) {
      continue;
    }
    // A name already taken by the other kind is refused whatever the labels are.
    if (metric->kind != kind) {
      problem = "already registered as a " +
                std::string(metric->kind == MetricKind::kCounter ? "counter" : "gauge");
      return nullptr;
    }
    // A match returns the existing handle and ignores the new help text.
    if (metric->labels == parsed) {
      return metric.get();
    }
  }
  // The cap is checked only after the search, so re-registering an existing series still succeeds
  // when the table is full.
  if (m_metrics.size() >= TILO_METRICS_PER_PLUGIN_MAX) {
    problem = "the plug-in has " + std::to_string(TILO_METRICS_PER_PLUGIN_MAX) +
              " metrics already, the most it may have";
    return nullptr;
  }
  auto metric = std::make_unique<TiloMetric>();
  metric->kind = kind;
  metric->name = std::move(key);
  metric->labels = std::move(parsed);
  metric->help = OneLine(help, TILO_METRIC_HELP_MAX);
  m_metrics.push_back(std::move(metric));
  return m_metrics.back().get();
}

// Values are read with relaxed loads one by one, so the copies are not one atomic snapshot across
// metrics.
std::vector<MetricReading> PluginMetricTable::Read() const {
  pt::MutexLock lock(m_mutex);
  std::vector<MetricReading> readings;
  readings.reserve(m_metrics.size());
  for (const auto& metric : m_metrics) {
    readings.push_back({metric->kind, metric->name, metric->labels, metric->help,
                        metric->value.load(std::memory_order_relaxed)});
  }
  return readings;
}

void PluginMetricTable::Add(TiloMetric* metric, int64_t delta) {
  // A zero delta is allowed for counters, and only negative ones are dropped.
  if (metric == nullptr || (metric->kind == MetricKind::kCounter && delta < 0)) {
    return;
  }
  // Atomic arithmetic on signed integers wraps (two's complement); it is never undefined.
  metric->value.fetch_add(delta, std::memory_order_relaxed);
}

void PluginMetricTable::Set(TiloMetric* metric, int64_t value) {
  // Set on a counter does nothing, so counters can change only through non-negative Add calls.
  if (metric == nullptr || metric->kind != MetricKind::kGauge) {
    return;
  }
  metric->value.store(value, std::memory_order_relaxed);
}

bool PluginHealth::Set(int state, const char* reason, bool& changed, std::string& recorded) {
  if (state != TILO_HEALTH_OK && state != TILO_HEALTH_DEGRADED) {
    return false;
  }
  // The reason is cleaned before the lock is taken, which keeps the locked section short, and OK
  // always records an empty reason.
  recorded = state == TILO_HEALTH_OK ? "" : OneLine(reason, TILO_HEALTH_REASON_MAX);
  pt::MutexLock lock(m_mutex);
  // Only the state is compared, so a new reason for an unchanged DEGRADED state leaves `changed`
  // false.
  changed = state != m_state;
  m_state = state;
  m_reason = recorded;
  return true;
}

PluginHealth::Reading PluginHealth::Read() const {
  pt::MutexLock lock(m_mutex);
  return {m_state, m_reason};
}
