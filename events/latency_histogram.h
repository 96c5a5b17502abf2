// How long events wait for delivery and how long receivers take, per receiving plug-in: the wait
// from the post to the start of the receiver's Write (or IOCTL), and the duration of that call.
//
// Reading the clock costs about as much as a fifth of an event's whole trip through the router,
// so only a sample of the events is timed: each posting thread stamps one event in every
// kSamplePeriod with the time of its post (the other events carry no stamp and cost one branch).
// A stamped event is timed at each of its receivers: one clock read before the call and one after.
// The histograms therefore count timed deliveries, not all of them: their quantiles and means
// are those of the events delivered (an unbiased sample), and _count times kSamplePeriod
// approximates the deliveries.
//
// The stamp travels in the queued copy of the event, in its `size` and `version` words: the core
// read those from the poster's record before it queued it, and no receiver ever gets the queued
// record itself (delivery builds its Write and IOCTL records from the fields).
//
// Threads: StampPost on any posting thread; Record on the delivery thread alone (each histogram
// has one writer, which updates it with relaxed loads and stores); Read on any thread, at any
// time (a reading taken during a Record may count the sample in a bucket and not yet in the sum;
// the next reading is whole). The count of samples is the buckets' total, so that it always
// agrees with them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <array>
#include <atomic>

#include "tiloserver/tilo_plugin.h"

namespace latency {

// Time one event in this many of each posting thread (a power of two).
inline constexpr uint32_t kSamplePeriod = 64;

// Monotonic nanoseconds; never 0 (0 marks an event that is not timed).
inline uint64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec)) | 1u;
}

// The stamp of the calling thread's next post: its time for one post in kSamplePeriod, else 0.
inline uint64_t NextPostStamp() {
  static thread_local uint32_t t_posts = 0;
  return (t_posts++ & (kSamplePeriod - 1)) == 0 ? NowNs() : 0;
}

// On the queued copy of a post: writes `stamp` where PostStamp reads it.
inline void SetPostStamp(CoreEvent& queued, uint64_t stamp) {
  queued.size = static_cast<uint32_t>(stamp);
  queued.version = static_cast<uint32_t>(stamp >> 32);
}

// On the queued copy of a post: stamps one event in kSamplePeriod of the calling thread.
inline void StampPost(CoreEvent& queued) {
  SetPostStamp(queued, NextPostStamp());
}

// The post time of a queued event, or 0 when it is not timed.
inline uint64_t PostStamp(const CoreEvent& queued) {
  return uint64_t{queued.size} | (uint64_t{queued.version} << 32);
}

// Before a receiver's call: the time it starts, for a timed event (`posted` non-zero); else 0.
inline uint64_t CallStart(uint64_t posted) {
  return posted != 0 ? NowNs() : 0;
}

}  // namespace latency

class LatencyHistogram {
 public:
  // Upper bounds of the buckets in nanoseconds, 1 us to 10 s in steps of 1, 2.5, 5; above the
  // last one the +Inf bucket.
  static constexpr std::array<uint64_t, 22> kBoundsNs = {
      1000,      2500,      5000,       10000,      25000,      50000,      100000,   250000,
      500000,    1000000,   2500000,    5000000,    10000000,   25000000,   50000000, 100000000,
      250000000, 500000000, 1000000000, 2500000000, 5000000000, 10000000000};
  static constexpr size_t kBuckets = kBoundsNs.size() + 1;

  struct Reading {
    // Per bucket, not cumulative; the last is above every bound.
    std::array<uint64_t, kBuckets> counts{};
    uint64_t sumNs = 0;
  };

  // Delivery thread only.
  void Record(uint64_t ns) {
    size_t bucket = 0;
    while (bucket < kBoundsNs.size() && ns > kBoundsNs[bucket]) {
      ++bucket;
    }
    Bump(m_counts[bucket], 1);
    Bump(m_sumNs, ns);
  }

  Reading Read() const;

 private:
  static void Bump(std::atomic<uint64_t>& value, uint64_t by) {
    value.store(value.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }

  std::array<std::atomic<uint64_t>, kBuckets> m_counts{};
  std::atomic<uint64_t> m_sumNs{0};
};

// One receiving plug-in's histograms.
struct DeliveryLatency {
  LatencyHistogram wait;
  LatencyHistogram writeDuration;
  LatencyHistogram ioctlDuration;

  // After a receiver's call on the delivery thread: records a timed event's wait and the call's
  // duration. Does nothing for an event that is not timed.
  void RecordCall(bool viaIoctl, uint64_t posted, uint64_t started) {
    if (posted == 0) {
      return;
    }
    uint64_t ended = latency::NowNs();
    wait.Record(started > posted ? started - posted : 0);
    (viaIoctl ? ioctlDuration : writeDuration).Record(ended > started ? ended - started : 0);
  }
};
