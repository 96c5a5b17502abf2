#include "events/latency_histogram.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A bucket's bound belongs to it (Prometheus' `le`); one nanosecond more goes to the next.
TEST(LatencyHistogram, EachDurationFallsInTheFirstBucketItDoesNotExceed) {
  struct Case {
    uint64_t ns;
    size_t bucket;
  } cases[] = {
      {0, 0},       {1000, 0},     {1001, 1},         {2500, 1},         {999999, 9},
      {1000000, 9}, {1000001, 10}, {10000000000, 21}, {10000000001, 22}, {UINT64_MAX / 2, 22},
  };
  for (const Case& c : cases) {
    LatencyHistogram histogram;
    histogram.Record(c.ns);
    LatencyHistogram::Reading reading = histogram.Read();
    for (size_t bucket = 0; bucket < LatencyHistogram::kBuckets; ++bucket) {
      EXPECT_EQ(reading.counts[bucket], bucket == c.bucket ? 1u : 0u) << c.ns << " " << bucket;
    }
    EXPECT_EQ(reading.sumNs, c.ns);
  }
}

// A timed event records its wait (post to call) and its call's duration under the call's entry;
// an event without a stamp records nothing.
TEST(LatencyHistogram, OnlyTimedEventsAreRecordedUnderTheirEntry) {
  DeliveryLatency latency;
  uint64_t posted = latency::NowNs();
  uint64_t started = posted + 3000;
  latency.RecordCall(true, posted, started);
  latency.RecordCall(false, 0, latency::NowNs());
  EXPECT_EQ(latency.wait.Read().counts[2], 1u);  // 3 us: the 5 us bucket
  EXPECT_EQ(latency.wait.Read().sumNs, 3000u);
  uint64_t ioctls = 0, writes = 0;
  for (uint64_t count : latency.ioctlDuration.Read().counts)
    ioctls += count;
  for (uint64_t count : latency.writeDuration.Read().counts)
    writes += count;
  EXPECT_EQ(ioctls, 1u);
  EXPECT_EQ(writes, 0u);
}

// Each posting thread stamps its first event and then one in every kSamplePeriod; the stamp
// reads back from the queued record, and the others read back as 0.
TEST(LatencyHistogram, EachPostingThreadStampsOneEventInTheSamplePeriod) {
  auto stamped = [] {
    std::vector<size_t> at;
    for (size_t post = 0; post < 3 * latency::kSamplePeriod; ++post) {
      CoreEvent queued{TILO_CORE_EVENT_SIZE, TILO_RECORD_VERSION, {}};
      uint64_t before = latency::NowNs();
      latency::StampPost(queued);
      uint64_t stamp = latency::PostStamp(queued);
      if (stamp != 0) {
        EXPECT_GE(stamp, before - 1);
        EXPECT_LE(stamp, latency::NowNs());
        at.push_back(post);
      }
    }
    return at;
  };
  std::vector<size_t> expected = {0, latency::kSamplePeriod, 2 * latency::kSamplePeriod};
  std::vector<size_t> other;
  std::thread([&] { other = stamped(); }).join();
  EXPECT_EQ(other, expected);
}

}  // namespace
