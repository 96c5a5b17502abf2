/*
 * Renders a CoreMetrics snapshot as Prometheus text exposition. PrometheusText walks the snapshot
 * in a fixed order and hands each family to a Writer, which appends HELP and TYPE lines and
 * samples to one string and remembers each family name it started. The plug-ins' own metrics are
 * written last, so a family whose name the core already wrote is dropped. Label values and plug-in
 * help texts pass through PrometheusLabelValue, which escapes backslash, quote and newline and
 * replaces each byte that does not start a valid UTF-8 sequence (checked by Utf8Length) with
 * U+FFFD. Latency histograms are written cumulatively, with nanosecond bounds and sums converted
 * to seconds.
 */
#include "core/metrics_report.h"

#include <stdio.h>

#include "core/status_report.h"
#include "monitor/documents.h"

#include <functional>
#include <map>
#include <set>

namespace {

// The length of the UTF-8 sequence at `text[at]`, or 0 when it is not a valid one (overlong
// forms, surrogates and code points above U+10FFFF included).
size_t Utf8Length(const std::string& text, size_t at) {
  // The cast to unsigned char makes the comparisons with 0x80, 0xC2 and the other bounds below
  // work whether or not plain char is signed.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) {
    return 1;
  }
  size_t length = 0;
  uint32_t low = 0;
  uint32_t point = 0;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 to 0xFF only code
  // points above U+10FFFF, so those leads are rejected here. `low` is the smallest code point that
  // needs `length` bytes, so anything below it is overlong.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, low = 0x80, point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, low = 0x800, point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, low = 0x10000, point = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid; the caller then replaces only its
  // lead byte and tries again at the next byte.
  if (at + length > text.size()) {
    return 0;
  }
  // Each continuation byte must be 10xxxxxx and adds six bits. For example, E2 82 AC gives 0x02,
  // then 0x82, then 0x20AC, which is at least 0x800, so the length is 3.
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      return 0;
    }
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 decodes to the surrogate
  // 0xD800; F4 90 80 80 decodes to 0x110000. All three return 0.
  if (point < low || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// Builds the exposition text in one string. Only names passed to Family are recorded, so Has
// answers for family names, not for sample names such as a histogram's _bucket lines.
class Writer {
 public:
  // Starts a metric: its HELP and TYPE lines. `help` is printed as is.
  void Family(const char* name, const char* type, const char* help) {
    m_families.insert(name);
    m_text += "# HELP ";
    m_text += name;
    m_text += ' ';
    m_text += help;
    m_text += "\n# TYPE ";
    m_text += name;
    m_text += ' ';
    m_text += type;
    m_text += '\n';
  }
  // One sample; `labels` is empty or `name="value",...` already escaped.
  void Sample(const char* name, const std::string& labels, uint64_t value) {
    Line(name, labels);
    m_text += std::to_string(value);
    m_text += '\n';
  }
  // Fractional values get three decimals; for example, 12.3456 prints as "12.346".
  void Sample(const char* name, const std::string& labels, double value) {
    Line(name, labels);
    char number[32];
    snprintf(number, sizeof number, "%.3f", value);
    m_text += number;
    m_text += '\n';
  }
  // The signed overload takes the name as a std::string. Plug-in metrics and open codes use it,
  // and their values may be negative.
  void Sample(const std::string& name, const std::string& labels, int64_t value) {
    Line(name.c_str(), labels);
    m_text += std::to_string(value);
    m_text += '\n';
  }
  // A metric of one sample without labels: its HELP and TYPE lines and the sample.
  template <typename Value>
  void Single(const char* name, const char* type, const char* help, Value value) {
    Family(name, type, help);
    Sample(name, "", value);
  }
  // A histogram's samples: cumulative buckets with `le` in seconds, the sum in seconds and the
  // count (the buckets' total).
  void Histogram(const std::string& name, const std::string& labels,
                 const LatencyHistogram::Reading& reading) {
    // Counts are summed bucket by bucket, so counts 3, 1, 0 print as 3, 4, 4. The _count line
    // reuses the final running total, so it always equals the +Inf bucket.
    const std::string bucket = name + "_bucket";
    const std::string comma = labels.empty() ? "" : labels + ",";
    uint64_t cumulative = 0;
    char number[32];
    for (size_t index = 0; index < LatencyHistogram::kBuckets; ++index) {
      cumulative += reading.counts[index];
      // Buckets past the last bound are labelled +Inf. %g keeps the bound short; for example,
      // 250000 ns prints as "0.00025".
      if (index < LatencyHistogram::kBoundsNs.size()) {
        snprintf(number, sizeof number, "%g", LatencyHistogram::kBoundsNs[index] / 1e9);
      } else {
        snprintf(number, sizeof number, "+Inf");
      }
      Line(bucket.c_str(), comma + "le=\"" + number + "\"");
      m_text += std::to_string(cumulative);
      m_text += '\n';
    }
    Line((name + "_sum").c_str(), labels);
    // Nine decimals keep the sum's full nanosecond resolution.
    snprintf(number, sizeof number, "%.9f", reading.sumNs / 1e9);
    m_text += number;
    m_text += '\n';
    Line((name + "_count").c_str(), labels);
    m_text += std::to_string(cumulative);
    m_text += '\n';
  }
  bool Has(const std::string& family) const { return m_families.count(family) != 0; }
  // This moves the text out, so call it once, after everything is written.
  std::string Take() { return std::move(m_text); }

 private:
  // Writes the name, the labels in braces when there are any, and the separating space. The caller
  // appends the value and the newline.
  void Line(const char* name, const std::string& labels) {
    m_text += name;
    if (!labels.empty()) {
      m_text += '{';
      m_text += labels;
      m_text += '}';
    }
    m_text += ' ';
  }
  std::string m_text;
  std::set<std::string> m_families;
};

std::string PluginLabel(const std::string& fileName) {
  return "plugin=\"" + PrometheusLabelValue(fileName) + "\"";
}

// A plug-in's help text for a HELP line: valid UTF-8, backslashes escaped (control characters
// are gone already); a generic text when it gave none.
std::string PluginHelp(const std::string& help) {
  if (help.empty()) {
    return "Counted by the plug-in.";
  }
  std::string text;
  // PrometheusLabelValue escapes a quote as \", which a HELP line does not need, so the backslash
  // just before each quote is turned back into the quote. For example, say "hi" becomes say \"hi\"
  // and then say "hi" again. An escaped backslash before a quote stays intact, because the quote's
  // own escape is always the character immediately before it. Newlines remain as \n, which HELP
  // lines allow.
  for (char c : PrometheusLabelValue(help)) {
    if (c == '"' && !text.empty() && text.back() == '\\') {
      text.back() = '"';  // a quote needs no escape in a HELP line
    } else {
      text += c;
    }
  }
  return text;
}

// The plug-ins' own metrics, grouped by family across plug-ins (one HELP and TYPE line each, the
// help of the first registration). A family whose name the core uses already is left out.
void WritePluginOwn(Writer& out, const std::vector<PluginOwnMetrics>& plugins) {
  // The families are keyed by their full name. `order` keeps the order in which names were first
  // seen, because the std::map iterates in sorted order.
  struct Family {
    MetricKind kind;
    std::string help;
    std::vector<std::pair<std::string, int64_t>> samples;
  };
  std::vector<std::string> order;
  std::map<std::string, Family> families;
  for (const PluginOwnMetrics& plugin : plugins) {
    const std::string pluginLabel = PluginLabel(plugin.fileName);
    for (const MetricReading& reading : plugin.readings) {
      std::string name = PluginMetricFamily(reading.kind, reading.name);
      // try_emplace keeps the kind and help of the first reading of a name; later readings only
      // add samples.
      auto [found, added] = families.try_emplace(name, Family{reading.kind, reading.help, {}});
      if (added) {
        order.push_back(name);
      }
      // A reading whose kind differs from the family's first kind is skipped rather than mixed
      // into it.
      if (found->second.kind != reading.kind) {
        continue;  // cannot happen: only counters' names end in "_total"
      }
      // Every sample carries the plug-in label first. The plug-in's own label names are appended
      // as given, and only their values are escaped.
      std::string labels = pluginLabel;
      for (const auto& [label, value] : reading.labels) {
        labels += "," + label + "=\"" + PrometheusLabelValue(value) + "\"";
      }
      found->second.samples.emplace_back(std::move(labels), reading.value);
    }
  }
  for (const std::string& name : order) {
    const Family& family = families[name];
    // The check runs after collection, so when the core already used the name, the whole family is
    // dropped, including every plug-in's samples.
    if (out.Has(name)) {
      continue;
    }
    out.Family(name.c_str(), family.kind == MetricKind::kCounter ? "counter" : "gauge",
               PluginHelp(family.help).c_str());
    for (const auto& [labels, value] : family.samples) {
      out.Sample(name, labels, value);
    }
  }
}

// What each loaded plug-in says of its health, as /health shows it: a 0/1 series to alert on, and
// while degraded an info series whose label gives the plug-in's reason.
void WritePluginHealth(Writer& out, const std::vector<PluginHealthReading>& plugins) {
  // With no plug-in readings, neither family is written, not even its HELP line. Otherwise the
  // info family's HELP and TYPE lines appear even when no plug-in is degraded.
  if (plugins.empty()) {
    return;
  }
  out.Family("tiloserver_plugin_healthy", "gauge",
             "1 while a loaded plug-in reports itself healthy, 0 while it reports itself "
             "degraded (tiloserver_plugin_degraded_info says why).");
  for (const PluginHealthReading& plugin : plugins) {
    out.Sample("tiloserver_plugin_healthy", PluginLabel(plugin.fileName),
               uint64_t{plugin.degraded ? 0u : 1u});
  }
  out.Family("tiloserver_plugin_degraded_info", "gauge",
             "1 for each plug-in that reports itself degraded, with its reason; absent while "
             "healthy.");
  for (const PluginHealthReading& plugin : plugins) {
    if (plugin.degraded) {
      // An empty reason is replaced so the reason label is never empty.
      std::string reason = plugin.reason.empty() ? "no reason given" : plugin.reason;
      out.Sample("tiloserver_plugin_degraded_info",
                 PluginLabel(plugin.fileName) + ",reason=\"" + PrometheusLabelValue(reason) + "\"",
                 uint64_t{1});
    }
  }
}

// The standard process_* families every Prometheus exporter gives its process.
void WriteProcess(Writer& out, const ProcessReading& process) {
  // An invalid reading omits the whole process_* group rather than printing zeros.
  if (!process.valid) {
    return;
  }
  out.Single("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.", process.startTimeSeconds);
  out.Single("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.", process.cpuSeconds);
  out.Single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
             process.residentBytes);
  out.Single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
             process.virtualBytes);
  out.Single("process_open_fds", "gauge", "Number of open file descriptors.",
             process.openDescriptors);
  out.Single("process_max_fds", "gauge", "Maximum number of open file descriptors.",
             process.maxDescriptors);
  out.Single("process_threads", "gauge", "Number of threads of the process.", process.threads);
}

}  // namespace

// Maps a post's result code to the reason label of tiloserver_posts_refused_total; any code not
// listed is "other".
const char* RefusalReason(int32_t code) {
  switch (code) {
    case TILO_RESULT_NO_MEMORY:
      return "queue_full";
    case TILO_RESULT_REFUSED:
      return "refused";
    case TILO_RESULT_NO_SEQUENCE:
      return "no_sequence";
    case TILO_RESULT_SEQUENCE_FULL:
      return "sequence_full";
    case TILO_RESULT_THROTTLED:
      return "throttled";
    default:
      return "other";
  }
}

// Each byte is handled in turn. Backslash, quote and newline are escaped, valid UTF-8 sequences
// are copied whole, and every other byte becomes U+FFFD. Other control characters are copied
// unchanged. For example, a truncated "\xE2\x82" yields two replacement characters, one per byte.
std::string PrometheusLabelValue(const std::string& bytes) {
  std::string value;
  value.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    char c = bytes[at];
    if (c == '\\' || c == '"') {
      value += '\\';
      value += c;
      ++at;
    } else if (c == '\n') {
      value += "\\n";
      ++at;
    } else if (size_t length = Utf8Length(bytes, at); length > 0) {
      value.append(bytes, at, length);
      at += length;
    } else {
      value += "\xEF\xBF\xBD";  // U+FFFD
      ++at;
    }
  }
  return value;
}

// Counters get the suffix _total and gauges get none. For example, counter "hits" becomes
// tiloserver_plugin_hits_total and gauge "depth" becomes tiloserver_plugin_depth.
std::string PluginMetricFamily(MetricKind kind, const std::string& name) {
  return "tiloserver_plugin_" + name + (kind == MetricKind::kCounter ? "_total" : "");
}

// The core's families, health and process_* are written before the plug-ins' own, so the Has check
// in WritePluginOwn sees every name the core has taken.
std::string PrometheusText(const CoreMetrics& metrics) {
  Writer out;
  // Every per-plug-in family, the posts of no known plug-in last where they are counted.
  std::vector<std::pair<std::string, const PluginMetrics*>> rows;
  // Each plug-in's label is built once. The pointers refer into `metrics`, which is not changed
  // during the call.
  for (const PluginMetrics& plugin : metrics.plugins) {
    rows.emplace_back(PluginLabel(plugin.fileName), &plugin);
  }
  const std::string otherLabel = PluginLabel(kOtherPluginLabel);
  // Writes one family with a sample per plug-in row. Only when `withOther` is set is the row for
  // posts of no known plug-in added.
  auto perPlugin = [&](const char* name, const char* type, const char* help, bool withOther,
                       const std::function<uint64_t(const PluginMetrics&)>& value) {
    out.Family(name, type, help);
    for (const auto& [label, plugin] : rows) {
      out.Sample(name, label, value(*plugin));
    }
    if (withOther) {
      out.Sample(name, otherLabel, value(metrics.other));
    }
  };

  perPlugin("tiloserver_events_posted_total", "counter",
            "Events a plug-in posted that were queued for delivery.", true,
            [](const PluginMetrics& p) { return p.posted; });
  out.Family("tiloserver_posts_refused_total", "counter",
             "Posts refused, by reason and the result code answered.");
  // Refusals are also reported for the row of posts of no known plug-in. Each row gets one sample
  // per code in kRefusalCodes, labelled with both the reason and the numeric code.
  auto refusedRows = rows;
  refusedRows.emplace_back(otherLabel, &metrics.other);
  for (const auto& [label, plugin] : refusedRows) {
    for (size_t index = 0; index < PluginCounters::kRefusalCodes.size(); ++index) {
      int32_t code = PluginCounters::kRefusalCodes[index];
      out.Sample(
          "tiloserver_posts_refused_total",
          label + ",reason=\"" + RefusalReason(code) + "\",code=\"" + std::to_string(code) + "\"",
          plugin->refused[index]);
    }
  }
  out.Family("tiloserver_events_delivered_total", "counter",
             "Events handed to a plug-in, by its Write or its IOCTL entry.");
  for (const auto& [label, plugin] : rows) {
    out.Sample("tiloserver_events_delivered_total", label + ",via=\"write\"",
               plugin->deliveredWrite);
    out.Sample("tiloserver_events_delivered_total", label + ",via=\"ioctl\"",
               plugin->deliveredIoctl);
  }
  // The help texts below say "64"; if the sample period changes, the build fails until they are
  // updated.
  static_assert(latency::kSamplePeriod == 64, "the help texts name the sample period");
  out.Family("tiloserver_delivery_wait_seconds", "histogram",
             "Wait from the post to the start of a plug-in's Write or IOCTL, of a sample of one "
             "event in 64 per posting thread.");
  for (const auto& [label, plugin] : rows) {
    out.Histogram("tiloserver_delivery_wait_seconds", label, plugin->wait);
  }
  out.Family("tiloserver_write_duration_seconds", "histogram",
             "Duration of a plug-in's Write or IOCTL call for a delivered event, of the same "
             "sample.");
  for (const auto& [label, plugin] : rows) {
    out.Histogram("tiloserver_write_duration_seconds", label + ",via=\"write\"",
                  plugin->writeDuration);
    out.Histogram("tiloserver_write_duration_seconds", label + ",via=\"ioctl\"",
                  plugin->ioctlDuration);
  }
  perPlugin("tiloserver_read_calls_started_total", "counter",
            "Read calls started in a plug-in, the initial one and those for requests.", false,
            [](const PluginMetrics& p) { return p.readsStarted; });
  out.Family("tiloserver_read_calls_skipped_total", "counter",
             "Read calls a plug-in did not get: it ran its most at once (busy), its share of the "
             "bound on Read payload copies was taken (no_room), or no thread could be started "
             "(no_thread).");
  // One sample per skip reason for each plug-in, with the reason label taken from kReadSkipReasons
  // at the same index as the counter.
  for (const auto& [label, plugin] : rows) {
    for (size_t reason = 0; reason < PluginCounters::kReadSkipReasons.size(); ++reason) {
      out.Sample("tiloserver_read_calls_skipped_total",
                 label + ",reason=\"" + PluginCounters::kReadSkipReasons[reason] + "\"",
                 plugin->readsSkipped[reason]);
    }
  }
  perPlugin("tiloserver_reload_events_missed_total", "counter",
            "Events a plug-in did not get while a reload replaced it (between its old Close and "
            "its new Open).",
            false, [](const PluginMetrics& p) { return p.missedInReload; });
  perPlugin("tiloserver_buffers_held", "gauge",
            "Payload buffers a plug-in keeps now (answered keep and not yet released).", false,
            [](const PluginMetrics& p) { return p.buffersHeld; });

  out.Single("tiloserver_requests_total", "counter", "Requests broadcast to the plug-ins.",
             metrics.requests);
  out.Single("tiloserver_notices_total", "counter",
             "Notices of the core's own queued for the plug-ins.", metrics.notices);
  out.Single("tiloserver_reloads_total", "counter",
             "Reloads of the plug-in table done (SIGHUP, systemctl reload).", metrics.reloads);
  out.Single("tiloserver_stop_posts_refused_total", "counter",
             "Posts refused (result 1) while the service stopped, once delivery had ended.",
             metrics.refusedAtStop);
  out.Single("tiloserver_stop_events_freed_undelivered_total", "counter",
             "Events accepted (result 0) and freed undelivered at the stop; 0 unless delivery "
             "never ran.",
             metrics.freedAtStop);
  out.Single("tiloserver_queue_events", "gauge", "Events queued or being delivered.",
             metrics.queuedEvents);
  out.Single("tiloserver_queue_bytes", "gauge",
             "Bytes the queue's bound counts: queued and delivering events, records and payloads.",
             metrics.queuedBytes);
  out.Single(
      "tiloserver_payload_bytes", "gauge",
      "Bytes the allocator holds for payload copies: queued, kept by plug-ins, in Read calls.",
      metrics.payloadBytes);
  out.Single("tiloserver_throttling", "gauge",
             "1 while stream events are refused because memory is low, else 0.",
             uint64_t{metrics.throttling ? 1u : 0u});
  out.Single("tiloserver_taps", "gauge", "Clients watching the events at /events now.",
             metrics.taps);
  out.Single("tiloserver_tap_dropped_total", "counter",
             "Events not shown to a client of /events because it read too slowly.",
             metrics.tapDropped);
  out.Family("tiloserver_http_connections_closed_total", "counter",
             "Connections the endpoint closed before their request was complete: its head took "
             "too long (head_deadline), or it made room for a new connection (room).");
  out.Sample("tiloserver_http_connections_closed_total", "reason=\"head_deadline\"",
             metrics.closedLateHeads);
  out.Sample("tiloserver_http_connections_closed_total", "reason=\"room\"", metrics.closedForRoom);
  out.Single("tiloserver_uptime_seconds", "gauge", "Seconds since the core began to start.",
             metrics.uptimeSeconds);
  out.Family("tiloserver_build_info", "gauge",
             "Always 1; the labels name the service's release and the plug-in protocol version.");
  out.Sample(
      "tiloserver_build_info",
      std::string("version=\"") + kServiceVersion + "\",protocol=\"" + kCoreProtocolVersion + "\"",
      uint64_t{1});
  // With an empty `up` list, none of the three families below is written.
  if (!metrics.up.empty()) {
    out.Family("tiloserver_plugin_up", "gauge",
               "1 while a plug-in file found at the start is loaded and its Open returned 0.");
    for (const PluginUp& plugin : metrics.up) {
      out.Sample("tiloserver_plugin_up", PluginLabel(plugin.fileName), uint64_t{plugin.up});
    }
    out.Family("tiloserver_plugin_call_stuck", "gauge",
               "1 while a plug-in's Write or IOCTL has been running for more than half the "
               "watchdog interval (with a watchdog asked for), else 0.");
    for (const PluginUp& plugin : metrics.up) {
      out.Sample("tiloserver_plugin_call_stuck", PluginLabel(plugin.fileName),
                 uint64_t{plugin.slowCall});
    }
    out.Family("tiloserver_plugin_open_code", "gauge",
               "What a loaded plug-in's Open returned (0 when it has no Open entry).");
    for (const PluginUp& plugin : metrics.up) {
      // The open code is written only for loaded plug-ins, and signed, so a negative return keeps
      // its sign.
      if (plugin.loaded) {
        out.Sample(std::string("tiloserver_plugin_open_code"), PluginLabel(plugin.fileName),
                   int64_t{plugin.openCode});
      }
    }
  }
  WritePluginHealth(out, metrics.health);
  WriteProcess(out, metrics.process);
  WritePluginOwn(out, metrics.pluginOwn);
  return out.Take();
}
