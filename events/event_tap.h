// Taps on the delivery path: copies of the events being delivered, for an operator who watches
// them go by (the endpoint's GET /events). A tap has a filter and a bounded ring that the
// delivery thread fills without ever waiting for its reader: when the ring is full the event is
// not copied, and the tap and the hub count it as dropped. So a slow reader loses events and
// never slows delivery.
//
// While no tap is attached, delivery pays one relaxed load of a flag per event (Active). While
// taps are attached, each event costs the delivery thread an uncontended lock (taken elsewhere
// only to attach and detach a tap), a filter test per tap and, for a match, a copy of its fields
// and of the first kHeadBytes of its payload.
//
// Threads: Offer on the delivery thread; Attach, Detach and the tap's reading side on any one
// reader thread per tap (the tap is the reader's from Attach until it hands it to Detach);
// Attached and DroppedTotal on any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/mutex.h"
#include "tiloserver/tilo_plugin.h"

// Which events a tap wants; every condition given must hold.
struct TapFilter {
  std::optional<uint32_t> type;    // the event's type shares a bit with it
  std::optional<uint32_t> cls;     // the event's class word is this one
  std::optional<uint32_t> sender;  // the poster's plug-in ID
  // The event would reach a receiver with this interest mask: the mask covers the folded class,
  // as in delivery.
  std::optional<uint32_t> mask;

  bool Matches(const CoreEventFields& fields) const;
  // From a query's values (null: not given), each a number in decimal or 0x hexadecimal. Empty,
  // with `problem` set, when a value is no such number.
  static std::optional<TapFilter> Parse(const char* type, const char* cls, const char* sender,
                                        const char* mask, std::string* problem);
};

// One event as a tap saw it.
struct TapRecord {
  static constexpr size_t kHeadBytes = 32;
  uint32_t senderId = 0;
  uint32_t requestKey = 0;
  uint32_t type = 0;
  uint32_t eventClass = 0;
  uint32_t dataSize = 0;
  uint8_t body[TILO_EVENT_BODY_SIZE] = {};
  uint8_t head[kHeadBytes] = {};  // the first min(dataSize, kHeadBytes) bytes of the payload
};

class EventTap {
 public:
  static constexpr size_t kCapacity = 1024;  // events; a power of two

  // Reader: moves the events waiting, oldest first, into `records` (appended); at most `limit`.
  size_t Take(std::vector<TapRecord>* records, size_t limit);
  bool HasEvents() const {
    return m_written.load(std::memory_order_acquire) != m_read.load(std::memory_order_relaxed);
  }
  // Events lost so far because the ring was full. Any thread.
  uint64_t Dropped() const { return m_dropped.load(std::memory_order_relaxed); }
  const TapFilter& Filter() const { return m_filter; }

 private:
  friend class TapHub;
  // Delivery thread: copies the event, or counts it dropped. False when dropped.
  bool Put(const CoreEventFields& fields);
  void Reset(const TapFilter& filter);

  TapFilter m_filter;
  std::unique_ptr<TapRecord[]> m_ring = std::make_unique<TapRecord[]>(kCapacity);
  // Written by the delivery thread, read by the reader; and the other way round.
  alignas(64) std::atomic<uint64_t> m_written{0};
  std::atomic<uint64_t> m_dropped{0};
  alignas(64) std::atomic<uint64_t> m_read{0};
};

class TapHub {
 public:
  static constexpr size_t kMaxTaps = 8;

  // Delivery thread, for every event: one relaxed load while no tap is attached.
  bool Active() const { return m_active.load(std::memory_order_relaxed); }
  void Offer(const CoreEventFields& fields) EXCLUDES(m_mutex);

  // A tap with `filter`, or null when kMaxTaps are attached. The tap stays the hub's; the caller
  // reads it until it hands it back to Detach.
  EventTap* Attach(const TapFilter& filter) EXCLUDES(m_mutex);
  void Detach(EventTap* tap) EXCLUDES(m_mutex);
  size_t Attached() const { return m_attached.load(std::memory_order_relaxed); }
  // Events dropped by every tap so far, those of detached taps included.
  uint64_t DroppedTotal() const { return m_droppedTotal.load(std::memory_order_relaxed); }

 private:
  pt::Mutex m_mutex;
  // A slot's tap is made at its first use and kept: a detached slot's ring is reused.
  std::array<std::unique_ptr<EventTap>, kMaxTaps> m_taps GUARDED_BY(m_mutex);
  std::array<bool, kMaxTaps> m_inUse GUARDED_BY(m_mutex) = {};
  std::atomic<size_t> m_attached{0};
  std::atomic<bool> m_active{false};
  std::atomic<uint64_t> m_droppedTotal{0};
};
