/*
 * Tests label parsing, name checks, series lookup, the per-plug-in cap, updates by kind and the
 * health state, all through the public functions. Most tests are table-driven, pairing each input
 * with either the expected result or part of the expected problem text. That part is matched as a
 * substring, so the wording around it may change without breaking a case.
 */
#include "core/plugin_metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "tiloserver/tilo_plugin.h"

namespace {

// What a plug-in may pass as labels, and what the table makes of it (or why it refuses it).
TEST(PluginMetrics, LabelsParseOrAreRefusedWithAReason) {
  // An empty `problem` marks a case that must be accepted, and otherwise the text must appear
  // somewhere in the reported problem.
  struct Case {
    const char* labels;
    MetricLabels parsed;
    const char* problem;  // empty: accepted
  } cases[] = {
      {nullptr, {}, ""},
      {"", {}, ""},
      {"reason=\"buffer_full\"", {{"reason", "buffer_full"}}, ""},
      {" b = \"2\" , a=\"1\", ", {{"a", "1"}, {"b", "2"}}, ""},
      {"q=\"say \\\"hi\\\"\\\\\\n\"", {{"q", "say \"hi\"\\\n"}}, ""},
      {"Up_2=\"\xff\"", {{"Up_2", "\xff"}}, ""},
      {"reason=buffer_full", {}, "not in double quotes"},
      {"reason=\"open", {}, "no closing quote"},
      {"r=\"\\t\"", {}, "an escape other than"},
      {"plugin=\"x.so\"", {}, "label name plugin is reserved"},
      {"__name__=\"x\"", {}, "reserved"},
      {"a=\"1\",a=\"2\"", {}, "label a appears twice"},
      {"a=\"1\" b=\"2\"", {}, "not separated by commas"},
      {"2a=\"1\"", {}, "not of the form"},
      {"=\"1\"", {}, "not of the form"},
  };
  for (const Case& c : cases) {
    // Each case starts from a stale pair, so an accepted case also proves that the output is
    // cleared before parsing.
    MetricLabels parsed{{"stale", "pair"}};
    std::string problem;
    bool accepted = ParseMetricLabels(c.labels, parsed, problem);
    const std::string what = c.labels != nullptr ? c.labels : "(null)";
    if (*c.problem == '\0') {
      EXPECT_TRUE(accepted) << what << ": " << problem;
      EXPECT_EQ(parsed, c.parsed) << what;
    } else {
      EXPECT_FALSE(accepted) << what;
      EXPECT_NE(problem.find(c.problem), std::string::npos) << what << ": " << problem;
    }
  }
  std::string problem;
  MetricLabels parsed;
  // The value alone is as long as the bound, so the quotes and "a=" push the whole text past it.
  EXPECT_FALSE(ParseMetricLabels(("a=\"" + std::string(TILO_METRIC_LABELS_MAX, 'x') + "\"").c_str(),
                                 parsed, problem));
}

TEST(PluginMetrics, NamesAndKindsAreChecked) {
  struct Case {
    MetricKind kind;
    std::string name;
    bool accepted;
  } cases[] = {
      {MetricKind::kCounter, "published", true},
      {MetricKind::kCounter, "_private2", true},
      {MetricKind::kGauge, "connected", true},
      {MetricKind::kCounter, "", false},
      {MetricKind::kCounter, "2fast", false},
      {MetricKind::kCounter, "Published", false},
      {MetricKind::kCounter, "a-b", false},
      {MetricKind::kCounter, "_total", false},
      {MetricKind::kGauge, "pending_total", false},
      {MetricKind::kGauge, std::string(TILO_METRIC_NAME_MAX, 'g'), true},
      {MetricKind::kGauge, std::string(TILO_METRIC_NAME_MAX + 1, 'g'), false},
  };
  for (const Case& c : cases) {
    // A fresh table per case keeps one case's registration from refusing a later one through a
    // kind clash or the cap.
    PluginMetricTable table;
    std::string problem;
    EXPECT_EQ(table.Register(c.kind, c.name.c_str(), nullptr, "help", problem) != nullptr,
              c.accepted)
        << c.name << ": " << problem;
  }
  PluginMetricTable table;
  std::string problem;
  // A null name is refused as "no name", and the null help is never reached.
  EXPECT_EQ(table.Register(MetricKind::kCounter, nullptr, nullptr, nullptr, problem), nullptr);
}

// The same name and labels (in any order, "_total" or not) give the same handle; other labels a
// series of their own; the other kind under a registered name is refused; so is one more than the
// cap. Help is one line, cut to its bound.
TEST(PluginMetrics, RegistrationFindsTheSameSeriesAndKeepsItsBound) {
  PluginMetricTable table;
  std::string problem;
  TiloMetric* dropped = table.Register(MetricKind::kCounter, "dropped",
                                       "reason=\"full\",peer=\"b\"", "Drops.", problem);
  ASSERT_NE(dropped, nullptr) << problem;
  // The "_total" suffix is stripped and the labels are sorted, so this finds the first series, and
  // its help stays "Drops.".
  EXPECT_EQ(table.Register(MetricKind::kCounter, "dropped_total", "peer=\"b\", reason=\"full\"",
                           "Other help.", problem),
            dropped);
  TiloMetric* other =
      table.Register(MetricKind::kCounter, "dropped", "reason=\"late\",peer=\"b\"", "", problem);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, dropped);
  // The gauge is refused with the counter's kind in the message even though it has no labels.
  EXPECT_EQ(table.Register(MetricKind::kGauge, "dropped", nullptr, "", problem), nullptr);
  EXPECT_EQ(problem, "already registered as a counter");
  TiloMetric* level = table.Register(MetricKind::kGauge, "level", nullptr,
                                     ("two\nlines" + std::string(400, 'x')).c_str(), problem);
  ASSERT_NE(level, nullptr);

  std::vector<MetricReading> readings = table.Read();
  // The three series come back in registration order: "dropped", the "late" series and "level".
  ASSERT_EQ(readings.size(), 3u);
  EXPECT_EQ(readings[0].name, "dropped");
  EXPECT_EQ(readings[0].help, "Drops.");
  EXPECT_EQ(readings[0].labels, (MetricLabels{{"peer", "b"}, {"reason", "full"}}));
  // The newline became a space, so the first ten bytes are "two lines" plus one 'x', and the 400
  // 'x's push the help past its bound, so it is cut.
  EXPECT_EQ(readings[2].help.substr(0, 10), "two lines" + std::string(1, 'x'));
  EXPECT_EQ(readings[2].help.size(), static_cast<size_t>(TILO_METRIC_HELP_MAX));

  // Registration starts at 3, the number already registered, so the loop fills the table exactly
  // to TILO_METRICS_PER_PLUGIN_MAX with the gauges g3, g4 and so on.
  for (int i = static_cast<int>(readings.size()); i < TILO_METRICS_PER_PLUGIN_MAX; ++i) {
    ASSERT_NE(
        table.Register(MetricKind::kGauge, ("g" + std::to_string(i)).c_str(), nullptr, "", problem),
        nullptr)
        << i;
  }
  EXPECT_EQ(table.Register(MetricKind::kGauge, "one_more", nullptr, "", problem), nullptr);
  EXPECT_NE(problem.find("metrics already"), std::string::npos) << problem;
  EXPECT_EQ(
      table.Register(MetricKind::kCounter, "dropped", "reason=\"late\",peer=\"b\"", "", problem),
      other)
      << "a registered series is found at the cap";
}

// Counters only grow (a negative delta and a set are ignored); gauges go both ways; null is
// harmless; additions from several threads are all counted.
TEST(PluginMetrics, UpdatesFollowTheKind) {
  PluginMetricTable table;
  std::string problem;
  TiloMetric* counter = table.Register(MetricKind::kCounter, "c", nullptr, "", problem);
  TiloMetric* gauge = table.Register(MetricKind::kGauge, "g", nullptr, "", problem);
  // The counter ends at 5 here, because -3 and the Set are ignored. The gauge goes -3, then 7,
  // then -3.
  PluginMetricTable::Add(counter, 5);
  PluginMetricTable::Add(counter, -3);
  PluginMetricTable::Set(counter, 100);
  PluginMetricTable::Add(gauge, -3);
  PluginMetricTable::Set(gauge, 7);
  PluginMetricTable::Add(gauge, -10);
  PluginMetricTable::Add(nullptr, 1);
  PluginMetricTable::Set(nullptr, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each add 10000 without a lock, so the final 40005 shows that no relaxed
    // fetch_add was lost.
    threads.emplace_back([counter] {
      for (int i = 0; i < 10000; ++i) {
        PluginMetricTable::Add(counter, 1);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::vector<MetricReading> readings = table.Read();
  EXPECT_EQ(readings[0].value, 40005);
  EXPECT_EQ(readings[1].value, -3);
}

TEST(PluginMetrics, HealthTakesTwoStatesAndAReasonForDegraded) {
  PluginHealth health;
  EXPECT_EQ(health.Read().state, TILO_HEALTH_OK);
  bool changed = false;
  std::string recorded;
  // Any state other than the two known ones is refused and changes nothing.
  EXPECT_FALSE(health.Set(7, "x", changed, recorded));
  EXPECT_TRUE(health.Set(TILO_HEALTH_DEGRADED, "no broker\nreachable", changed, recorded));
  EXPECT_TRUE(changed);
  // The newline in the reason is replaced by a space.
  EXPECT_EQ(recorded, "no broker reachable");
  EXPECT_EQ(health.Read().reason, "no broker reachable");
  EXPECT_TRUE(health.Set(TILO_HEALTH_DEGRADED, std::string(300, 'r').c_str(), changed, recorded));
  // The state stays DEGRADED, so `changed` is false even though the reason changes and is cut to
  // TILO_HEALTH_REASON_MAX.
  EXPECT_FALSE(changed);
  EXPECT_EQ(health.Read().reason.size(), static_cast<size_t>(TILO_HEALTH_REASON_MAX));
  EXPECT_TRUE(health.Set(TILO_HEALTH_OK, "ignored", changed, recorded));
  EXPECT_TRUE(changed);
  EXPECT_EQ(health.Read().state, TILO_HEALTH_OK);
  // Returning to OK drops the reason given with it, so the stored reason is empty.
  EXPECT_EQ(health.Read().reason, "");
}

}  // namespace
