// What the router counts for the operator, per plug-in: the events it posted that were queued,
// its posts refused (by result code), the events delivered to it by Write and by IOCTL, and the
// Read calls started in it; and for the whole router the requests broadcast. Counting costs a
// relaxed atomic increment on a cache line of the plug-in's own at each site; the figures are
// summed and read only when someone asks for them (a scrape of the metrics endpoint).
//
// A PluginCounterTable holds one PluginCounters per plug-in ID, registered by the thread that
// loads the plug-ins, and a row for every post whose sender is no registered plug-in (requests
// and cancels, which carry no sender; posts made from inside Load, before the plug-in's ID is
// known; IDs that name no plug-in). Rows are never removed: the counts outlive the plug-in's
// Unload, so that the final figures can still be read while the service stops.
//
// Threads: Register from the thread that starts the core; CountPost, Find and the increments
// from any thread; CountDelivered from the delivery thread only (its counts have one writer);
// Rows and the reads of the counts from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "events/latency_histogram.h"
#include "tiloserver/tilo_plugin.h"

class PluginCounters {
 public:
  // The result codes a refusal is counted under, in the order Refused answers them.
  static constexpr std::array<int32_t, 5> kRefusalCodes = {
      TILO_RESULT_NO_MEMORY, TILO_RESULT_REFUSED, TILO_RESULT_NO_SEQUENCE,
      TILO_RESULT_SEQUENCE_FULL, TILO_RESULT_THROTTLED};
  enum class Via { kWrite, kIoctl };
  // Why Read calls were skipped, as the metrics name it: the plug-in ran its most Read calls at
  // once; its share of the Read copies' bound was taken; no thread could be started.
  static constexpr std::array<const char*, 3> kReadSkipReasons = {"busy", "no_room", "no_thread"};

  PluginCounters(uint32_t id, std::string fileName) : m_id(id), m_fileName(std::move(fileName)) {}
  PluginCounters(const PluginCounters&) = delete;
  PluginCounters& operator=(const PluginCounters&) = delete;

  // Constant after construction. The "other" row has ID 0 and an empty name.
  uint32_t Id() const { return m_id; }
  const std::string& FileName() const { return m_fileName; }

  void CountPosted() { m_posted.fetch_add(1, std::memory_order_relaxed); }
  // A refusal with a code outside kRefusalCodes is not counted (no such code is answered).
  void CountRefused(int32_t code);
  void CountReadStarted() { m_readsStarted.fetch_add(1, std::memory_order_relaxed); }
  // Events a replaced plug-in did not get while a reload replaced it.
  void CountMissedInReload(uint64_t events) {
    m_missedInReload.fetch_add(events, std::memory_order_relaxed);
  }
  uint64_t MissedInReload() const { return m_missedInReload.load(std::memory_order_relaxed); }
  // A Read call skipped: its reason's index in kReadSkipReasons.
  void CountReadSkipped(size_t reason) {
    m_readsSkipped[reason].fetch_add(1, std::memory_order_relaxed);
  }
  // Delivery thread only.
  void CountDelivered(Via via) {
    std::atomic<uint64_t>& count = via == Via::kWrite ? m_deliveredWrite : m_deliveredIoctl;
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  uint64_t Posted() const { return m_posted.load(std::memory_order_relaxed); }
  // Refusals with kRefusalCodes[index].
  uint64_t Refused(size_t index) const { return m_refused[index].load(std::memory_order_relaxed); }
  uint64_t ReadsStarted() const { return m_readsStarted.load(std::memory_order_relaxed); }
  uint64_t ReadsSkipped(size_t reason) const {
    return m_readsSkipped[reason].load(std::memory_order_relaxed);
  }
  uint64_t Delivered(Via via) const {
    return (via == Via::kWrite ? m_deliveredWrite : m_deliveredIoctl)
        .load(std::memory_order_relaxed);
  }
  // The timed deliveries to this plug-in (see latency_histogram.h). Written by the delivery
  // thread only.
  DeliveryLatency& Latency() { return m_latency; }
  const DeliveryLatency& Latency() const { return m_latency; }

 private:
  const uint32_t m_id;
  const std::string m_fileName;
  // Written by posting threads.
  alignas(64) std::atomic<uint64_t> m_posted{0};
  std::array<std::atomic<uint64_t>, kRefusalCodes.size()> m_refused{};
  std::atomic<uint64_t> m_readsStarted{0};
  std::atomic<uint64_t> m_missedInReload{0};
  std::array<std::atomic<uint64_t>, kReadSkipReasons.size()> m_readsSkipped{};
  // Written by the delivery thread alone, on a line of its own.
  alignas(64) std::atomic<uint64_t> m_deliveredWrite{0};
  std::atomic<uint64_t> m_deliveredIoctl{0};
  DeliveryLatency m_latency;
};

// One-line counting at a site that may have no row (plug-in records made without a table).
inline void CountDelivered(PluginCounters* counters, PluginCounters::Via via) {
  if (counters != nullptr) {
    counters->CountDelivered(via);
  }
}
// After a receiver's call: the wait and duration of a timed event (`posted` non-zero).
inline void RecordCallLatency(PluginCounters* counters, PluginCounters::Via via, uint64_t posted,
                              uint64_t started) {
  if (posted != 0 && counters != nullptr) {
    counters->Latency().RecordCall(via == PluginCounters::Via::kIoctl, posted, started);
  }
}
inline void CountReadStarted(PluginCounters* counters) {
  if (counters != nullptr) {
    counters->CountReadStarted();
  }
}
inline void CountReadSkipped(PluginCounters* counters, size_t reason) {
  if (counters != nullptr) {
    counters->CountReadSkipped(reason);
  }
}

class PluginCounterTable {
 public:
  // Plug-ins beyond this many are counted in the "other" row.
  static constexpr size_t kCapacity = 1024;

  PluginCounterTable();
  PluginCounterTable(const PluginCounterTable&) = delete;
  PluginCounterTable& operator=(const PluginCounterTable&) = delete;

  // The row of plug-in `id` (file name `fileName`, bytes), made if it has none yet. Null when
  // the table is full. The row lives as long as the table.
  PluginCounters* Register(uint32_t id, const std::string& fileName);
  // The row of `id`, or the "other" row.
  PluginCounters& Find(uint32_t id);
  PluginCounters& Other() { return m_other; }

  // A post through the plug-in callback that answered `resultCode`: counts a queued event (a post
  // with a sender, accepted), a request broadcast, or a refusal, under the sender's row.
  void CountPost(const CoreEventFields& fields, int32_t resultCode);
  // A notice of the core's own that answered `resultCode`.
  void CountNotice(int32_t resultCode);

  // Requests broadcast (posts without sender that were neither a release nor a cancel).
  uint64_t Requests() const { return m_requests.load(std::memory_order_relaxed); }
  // Notices of the core's own queued.
  uint64_t Notices() const { return m_notices.load(std::memory_order_relaxed); }
  // The stop's account: posts refused once delivery had ended (the queue closed, then every post
  // once posting ended), and accepted events freed undelivered (none, unless a stop ran without
  // delivery).
  void CountRefusedAtStop() { m_refusedAtStop.fetch_add(1, std::memory_order_relaxed); }
  void CountFreedAtStop(uint64_t events) {
    m_freedAtStop.fetch_add(events, std::memory_order_relaxed);
  }
  uint64_t RefusedAtStop() const { return m_refusedAtStop.load(std::memory_order_relaxed); }
  uint64_t FreedAtStop() const { return m_freedAtStop.load(std::memory_order_relaxed); }
  // Every registered row, in registration order. Any thread.
  std::vector<const PluginCounters*> Rows() const;
  const PluginCounters& OtherRow() const { return m_other; }

 private:
  // Open addressing over twice the capacity, so that a post finds its sender's row in a probe
  // or two however many plug-ins are loaded.
  static constexpr size_t kSlots = 2 * kCapacity;
  static size_t SlotOf(uint32_t id) { return (id * 0x9E3779B1u) >> 21; }  // top 11 bits
  static_assert(kSlots == size_t{1} << 11, "SlotOf yields an index below kSlots");

  // Registering thread only.
  std::vector<std::unique_ptr<PluginCounters>> m_owned;
  // The rows by ID: a slot's ID is written before its row, the row with release; a slot whose
  // row is null is empty and ends a probe. Written once each, read without a lock.
  std::unique_ptr<std::atomic<uint32_t>[]> m_slotIds;
  std::unique_ptr<std::atomic<PluginCounters*>[]> m_slotRows;
  // The rows in registration order: entries below m_count are written once, before m_count
  // covers them.
  std::unique_ptr<std::atomic<PluginCounters*>[]> m_rows;
  std::atomic<size_t> m_count{0};
  PluginCounters m_other{0, std::string()};
  alignas(64) std::atomic<uint64_t> m_requests{0};
  std::atomic<uint64_t> m_notices{0};
  // Counted only while the service stops.
  std::atomic<uint64_t> m_refusedAtStop{0};
  std::atomic<uint64_t> m_freedAtStop{0};
};
