// The counts' log line: at most one per interval, with what each count gained since the last
// line, and none when nothing did.
#include "plugins/nats-bridge/count_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace natsbridge {
namespace {

using std::chrono::seconds;

TEST(CountLog, OneLinePerIntervalWithTheGainsOnly) {
  std::vector<std::string> lines;
  CountLog log([&lines](int, const std::string& line) { lines.push_back(line); }, 10, "cam");
  BridgeCounters counters;
  OtherCounts other;
  CountLog::Clock::time_point t0{};
  log.Start(t0);
  log.Report(t0 + seconds(10), false, counters, other);
  EXPECT_TRUE(lines.empty());  // nothing happened
  for (int i = 0; i < 1000; ++i) {
    counters.malformedBy[static_cast<int>(WireFault::kVersion)].fetch_add(1);
    log.Report(t0 + seconds(11), false, counters, other);  // within the interval: no line
  }
  other.presenceMalformed = 3;
  log.Report(t0 + seconds(20), false, counters, other);
  counters.rejectedSequence.fetch_add(2);
  log.Report(t0 + seconds(21), true, counters, other);  // at the stop: at once
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "in the last 10 s: 1000 malformed messages dropped (version), 3 malformed presence "
            "announcements dropped (on _tilo.host.cam)");
  EXPECT_EQ(lines[1],
            "in the last 10 s: 2 incoming JetStream messages rejected (sequence beyond what the "
            "sender can have sent)");
}

}  // namespace
}  // namespace natsbridge
