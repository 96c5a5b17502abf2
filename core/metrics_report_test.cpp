/*
 * Tests PrometheusText and PrometheusLabelValue by filling CoreMetrics values by hand and
 * searching the rendered text for whole expected lines or for contiguous blocks, so both content
 * and order are checked. Two of the tests also pipe the text into promtool's metrics check and
 * require exit status 0, so they need promtool runnable through the shell. PluginMetricFamily's
 * naming is checked at the end.
 */
#include "core/metrics_report.h"

#include "core/status_report.h"

#include <gtest/gtest.h>
#include <stdio.h>

namespace {

// Prepending a line feed lets the first line match, and requiring the trailing line feed makes it
// a whole-line match: "x{...} 3" does not match inside "x{...} 30".
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsReport, EveryFigureAppearsUnderItsNameAndLabels) {
  CoreMetrics metrics;
  PluginMetrics& printer = metrics.plugins.emplace_back();
  printer.fileName = "printer.so";
  printer.posted = 3;
  // The five slots follow PluginCounters::kRefusalCodes, so this gives code -1 one refusal, code 1
  // two, codes 3 and 4 none, and code 5 five.
  printer.refused = {1, 2, 0, 0, 5};  // -1, 1, 3, 4, 5
  printer.deliveredWrite = 7;
  printer.deliveredIoctl = 8;
  printer.readsStarted = 9;
  printer.buffersHeld = 2;
  printer.wait.counts[0] = 2;                               // <= 1 us
  printer.wait.counts[LatencyHistogram::kBuckets - 1] = 1;  // > 10 s
  // 12000000500 ns is printed below as 12.000000500 seconds, with nine fractional digits.
  printer.wait.sumNs = 12000000500;
  // Bucket 9 is the one bounded by 1 ms, so the buckets below expect 0 at le 0.0005 and 4 at le
  // 0.001.
  printer.ioctlDuration.counts[9] = 4;  // <= 1 ms
  printer.ioctlDuration.sumNs = 2000000;
  metrics.other.posted = 4;
  metrics.other.refused = {0, 6, 0, 0, 0};
  metrics.requests = 11;
  metrics.notices = 12;
  metrics.queuedEvents = 13;
  metrics.queuedBytes = 14;
  metrics.payloadBytes = 15;
  metrics.throttling = true;
  metrics.uptimeSeconds = 16.25;
  metrics.taps = 2;
  metrics.tapDropped = 21;
  metrics.closedLateHeads = 22;
  metrics.closedForRoom = 23;
  // Fields in order: file name, loaded, up, Open code; late.so loaded but its Open returned 5, and
  // bad.so never loaded.
  metrics.up = {
      {"printer.so", true, true, 0}, {"late.so", true, false, 5}, {"bad.so", false, false, 0}};
  metrics.process.valid = true;
  metrics.process.startTimeSeconds = 1700000000.5;
  metrics.process.residentBytes = 17;
  metrics.process.openDescriptors = 18;
  metrics.process.maxDescriptors = 1024;
  metrics.process.threads = 19;
  // 16.25 and the start time are expected with exactly three decimals below.
  std::string text = PrometheusText(metrics);

  // Buckets are cumulative: le 1e-06 holds the 2 fastest waits, le 10 still 2 because the third
  // lies past 10 s, and +Inf with the count gives 3. A refusal code with count 0 still gets its
  // line, and so does the Write histogram with no samples.
  for (const char* line : {
           "# TYPE tiloserver_events_posted_total counter",
           "tiloserver_events_posted_total{plugin=\"printer.so\"} 3",
           "tiloserver_events_posted_total{plugin=\"(other)\"} 4",
           "tiloserver_posts_refused_total{plugin=\"printer.so\",reason=\"queue_full\",code=\"-1\"}"
           " 1",
           "tiloserver_posts_refused_total{plugin=\"printer.so\",reason=\"refused\",code=\"1\"} 2",
           "tiloserver_posts_refused_total{plugin=\"printer.so\",reason=\"no_sequence\",code=\"3\"}"
           " 0",
           "tiloserver_posts_refused_total{plugin=\"printer.so\",reason=\"throttled\",code=\"5\"} "
           "5",
           "tiloserver_posts_refused_total{plugin=\"(other)\",reason=\"refused\",code=\"1\"} 6",
           "tiloserver_events_delivered_total{plugin=\"printer.so\",via=\"write\"} 7",
           "tiloserver_events_delivered_total{plugin=\"printer.so\",via=\"ioctl\"} 8",
           "# TYPE tiloserver_delivery_wait_seconds histogram",
           "tiloserver_delivery_wait_seconds_bucket{plugin=\"printer.so\",le=\"1e-06\"} 2",
           "tiloserver_delivery_wait_seconds_bucket{plugin=\"printer.so\",le=\"10\"} 2",
           "tiloserver_delivery_wait_seconds_bucket{plugin=\"printer.so\",le=\"+Inf\"} 3",
           "tiloserver_delivery_wait_seconds_sum{plugin=\"printer.so\"} 12.000000500",
           "tiloserver_delivery_wait_seconds_count{plugin=\"printer.so\"} 3",
           "# TYPE tiloserver_write_duration_seconds histogram",
           "tiloserver_write_duration_seconds_bucket{plugin=\"printer.so\",via=\"ioctl\","
           "le=\"0.0005\"} 0",
           "tiloserver_write_duration_seconds_bucket{plugin=\"printer.so\",via=\"ioctl\","
           "le=\"0.001\"} 4",
           "tiloserver_write_duration_seconds_sum{plugin=\"printer.so\",via=\"ioctl\"} 0.002000000",
           "tiloserver_write_duration_seconds_count{plugin=\"printer.so\",via=\"ioctl\"} 4",
           "tiloserver_write_duration_seconds_count{plugin=\"printer.so\",via=\"write\"} 0",
           "tiloserver_read_calls_started_total{plugin=\"printer.so\"} 9",
           "# TYPE tiloserver_buffers_held gauge",
           "tiloserver_buffers_held{plugin=\"printer.so\"} 2",
           "tiloserver_requests_total 11",
           "tiloserver_notices_total 12",
           "tiloserver_queue_events 13",
           "tiloserver_queue_bytes 14",
           "tiloserver_payload_bytes 15",
           "tiloserver_throttling 1",
           "tiloserver_uptime_seconds 16.250",
           "tiloserver_taps 2",
           "tiloserver_tap_dropped_total 21",
           "# TYPE tiloserver_http_connections_closed_total counter",
           "tiloserver_http_connections_closed_total{reason=\"head_deadline\"} 22",
           "tiloserver_http_connections_closed_total{reason=\"room\"} 23",
           "tiloserver_plugin_up{plugin=\"printer.so\"} 1",
           "tiloserver_plugin_up{plugin=\"late.so\"} 0",
           "tiloserver_plugin_up{plugin=\"bad.so\"} 0",
           "tiloserver_plugin_open_code{plugin=\"late.so\"} 5",
           "process_start_time_seconds 1700000000.500",
           "process_resident_memory_bytes 17",
           "process_open_fds 18",
           "process_max_fds 1024",
           "process_threads 19",
       }) {
    // On failure the whole text is printed, so the missing line can be compared with what was
    // rendered.
    EXPECT_TRUE(HasLine(text, line)) << line << "\nin\n" << text;
  }
  // Delivery, Read calls and holds are not counted for senders no plug-in is known for.
  EXPECT_EQ(text.find("tiloserver_buffers_held{plugin=\"(other)\""), std::string::npos);
  // The protocol label is a fixed string the rendering must reproduce exactly; the version comes
  // from kServiceVersion.
  std::string buildInfo = std::string("tiloserver_build_info{version=\"") + kServiceVersion +
                          "\",protocol=\"4.11.8.32040\"} 1";
  EXPECT_TRUE(HasLine(text, buildInfo)) << text;
  // A file that was never loaded has no Open code.
  EXPECT_EQ(text.find("tiloserver_plugin_open_code{plugin=\"bad.so\""), std::string::npos);
  // The exposition text must end in a line feed, or its last sample line would be incomplete.
  EXPECT_EQ(text.back(), '\n');
}

// File names are bytes: whatever they hold, the label stays one valid UTF-8 line.
TEST(MetricsReport, LabelValuesAreEscapedAndValidUtf8) {
  // Each case pairs raw file-name bytes with the exact label value expected for them.
  struct Case {
    std::string bytes, label;
  } cases[] = {
      {"plain.so", "plain.so"},
      {"quo\"te\\.so", "quo\\\"te\\\\.so"},
      {"line\nbreak.so", "line\\nbreak.so"},
      {"caf\xC3\xA9.so", "caf\xC3\xA9.so"},
      {"latin1-\xE9.so", "latin1-\xEF\xBF\xBD.so"},
      {"overlong-\xC0\xAF", "overlong-\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate-\xED\xA0\x80", "surrogate-\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut-\xE2\x82", "cut-\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // Quote, backslash and line feed gain a backslash; a valid multibyte sequence passes untouched;
  // each byte of an invalid one is replaced on its own, so the two-byte overlong form gives two
  // replacements, the three-byte surrogate three, and the sequence cut after two bytes two.
  for (const Case& c : cases) {
    EXPECT_EQ(PrometheusLabelValue(c.bytes), c.label) << c.bytes;
  }
}

// Two plug-ins that register the same names share each family: one HELP and TYPE line (the first
// plug-in's help), then every series with its plug-in's label; help and label values are escaped
// as the format requires. promtool, the ecosystem's own checker, accepts the whole text.
// What a loaded plug-in says of its health: 1/0, and while degraded the reason as a label.
TEST(MetricsReport, PluginHealthIsASeriesWithItsReason) {
  CoreMetrics metrics;
  // ok.so is healthy and gets only value 1; bridge.so is degraded, so it gets 0 plus an info
  // series carrying its reason, whose quotes must be escaped.
  metrics.health = {{"ok.so", false, ""}, {"bridge.so", true, "no broker \"reachable\""}};
  std::string text = PrometheusText(metrics);
  const std::string expected =
      "tiloserver_plugin_healthy{plugin=\"ok.so\"} 1\n"
      "tiloserver_plugin_healthy{plugin=\"bridge.so\"} 0\n"
      "# HELP tiloserver_plugin_degraded_info 1 for each plug-in that reports itself degraded, "
      "with its reason; absent while healthy.\n"
      "# TYPE tiloserver_plugin_degraded_info gauge\n"
      "tiloserver_plugin_degraded_info{plugin=\"bridge.so\",reason=\"no broker "
      "\\\"reachable\\\"\"} 1\n";
  // Searching for the whole block also checks that the info family's HELP and TYPE come right
  // after the healthy series and that ok.so has no info line.
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // The text goes to promtool's standard input; pclose returns its exit status, which is 0 only
  // when the text is accepted.
  FILE* promtool = popen("promtool check metrics", "w");
  ASSERT_NE(promtool, nullptr);
  fwrite(text.data(), 1, text.size(), promtool);
  EXPECT_EQ(pclose(promtool), 0) << text;
}

// a.so registers dropped before connected and b".so the reverse, so family order follows the first
// plug-in's registration order.
TEST(MetricsReport, PluginFiguresAreGroupedByFamilyAndPromtoolClean) {
  CoreMetrics metrics;
  metrics.plugins.emplace_back().fileName = "a.so";
  metrics.plugins.emplace_back().fileName = "b\".so";
  // Fields in order: kind, name, labels, help, value; a.so gives connected an empty help.
  metrics.pluginOwn = {
      {"a.so",
       {{MetricKind::kCounter, "dropped", {{"reason", "full"}}, "Drops by \"reason\" \\ why.", 3},
        {MetricKind::kGauge, "connected", {}, "", 1}}},
      {"b\".so",
       {{MetricKind::kGauge, "connected", {}, "Other help.", -2},
        {MetricKind::kCounter, "dropped", {{"reason", "a\\b\"c\nd\xff"}}, "Other.", 4}}},
  };
  std::string text = PrometheusText(metrics);
  // HELP doubles the backslash but leaves quotes as they are; the label escaping also turns the
  // byte 0xFF into a replacement. connected takes a default help, not b".so's "Other help.", since
  // a.so registered it first, and a gauge may be negative.
  const std::string expected =
      "# HELP tiloserver_plugin_dropped_total Drops by \"reason\" \\\\ why.\n"
      "# TYPE tiloserver_plugin_dropped_total counter\n"
      "tiloserver_plugin_dropped_total{plugin=\"a.so\",reason=\"full\"} 3\n"
      "tiloserver_plugin_dropped_total{plugin=\"b\\\".so\",reason=\"a\\\\b\\\"c\\nd\xEF\xBF\xBD\"} "
      "4\n"
      "# HELP tiloserver_plugin_connected Counted by the plug-in.\n"
      "# TYPE tiloserver_plugin_connected gauge\n"
      "tiloserver_plugin_connected{plugin=\"a.so\"} 1\n"
      "tiloserver_plugin_connected{plugin=\"b\\\".so\"} -2\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  FILE* promtool = popen("promtool check metrics", "w");
  ASSERT_NE(promtool, nullptr);
  fwrite(text.data(), 1, text.size(), promtool);
  EXPECT_EQ(pclose(promtool), 0) << text;
  // A counter's family gains the _total suffix; a gauge's does not.
  EXPECT_EQ(PluginMetricFamily(MetricKind::kCounter, "sent"), "tiloserver_plugin_sent_total");
  EXPECT_EQ(PluginMetricFamily(MetricKind::kGauge, "level"), "tiloserver_plugin_level");
}

}  // namespace
