/*
 * Snapshots one histogram's sum and per-bucket counts.
 */
#include "events/latency_histogram.h"

// The sum is loaded before the counts, so a concurrent Record may show in a bucket only.
LatencyHistogram::Reading LatencyHistogram::Read() const {
  Reading reading;
  reading.sumNs = m_sumNs.load(std::memory_order_relaxed);
  for (size_t bucket = 0; bucket < kBuckets; ++bucket) {
    reading.counts[bucket] = m_counts[bucket].load(std::memory_order_relaxed);
  }
  return reading;
}
