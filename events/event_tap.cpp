/*
 * Builds tap filters from query text and moves copies of delivered events into per-tap rings.
 * TapHub holds up to kMaxTaps slots under a mutex. Attach resets a free slot's tap and raises the
 * active flag; Offer tests each attached tap's filter and calls Put; Detach frees the slot and
 * recomputes the flag. Each ring has one writer (Put) and one reader (Take), ordered by release
 * stores and acquire loads of the two counters.
 */
#include "events/event_tap.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "events/match.h"

namespace {

std::optional<uint32_t> ParseNumber(const char* name, const char* text, std::string* problem,
                                    bool* ok) {
  if (text == nullptr) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  // Only text that starts with a digit reaches strtoull, so a sign or leading space leaves end
  // null and is refused.
  unsigned long long value = *text >= '0' && *text <= '9' ? strtoull(text, &end, 0) : 0;
  if (end == nullptr || *end != '\0' || errno != 0 || value > UINT32_MAX) {
    *ok = false;
    *problem = std::string(name) + "=" + text +
               ": not a number from 0 to 4294967295 (decimal, or hexadecimal with 0x)";
    return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

bool TapFilter::Matches(const CoreEventFields& fields) const {
  if (type && (fields.type & *type) == 0) {
    return false;
  }
  if (cls && fields.eventClass != *cls) {
    return false;
  }
  if (sender && fields.senderId != *sender) {
    return false;
  }
  if (mask) {
    uint32_t folded = DeliveryMatchValue(fields.eventClass);
    // The mask must cover every bit of the folded class: a folded 0x6 against mask 0x4 fails,
    // since 0x6 & 0x4 is 0x4.
    if ((folded & *mask) != folded) {
      return false;
    }
  }
  return true;
}

std::optional<TapFilter> TapFilter::Parse(const char* type, const char* cls, const char* sender,
                                          const char* mask, std::string* problem) {
  // Every value is parsed even after a failure, and problem keeps the message of the last bad one.
  bool ok = true;
  TapFilter filter;
  filter.type = ParseNumber("type", type, problem, &ok);
  filter.cls = ParseNumber("class", cls, problem, &ok);
  filter.sender = ParseNumber("sender", sender, problem, &ok);
  filter.mask = ParseNumber("mask", mask, problem, &ok);
  return ok ? std::optional<TapFilter>(filter) : std::nullopt;
}

bool EventTap::Put(const CoreEventFields& fields) {
  uint64_t written = m_written.load(std::memory_order_relaxed);
  // The counters only grow, so written minus read is the fill whatever the slot index. At
  // kCapacity (1024) the event is dropped.
  if (written - m_read.load(std::memory_order_acquire) >= kCapacity) {
    m_dropped.store(m_dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return false;
  }
  TapRecord& record = m_ring[written & (kCapacity - 1)];
  record.senderId = fields.senderId;
  record.requestKey = fields.requestKey;
  record.type = fields.type;
  record.eventClass = fields.eventClass;
  record.dataSize = fields.data != nullptr ? fields.dataSize : 0;
  memcpy(record.body, fields.body, sizeof record.body);
  if (record.dataSize != 0) {
    memcpy(record.head, fields.data, std::min<size_t>(record.dataSize, TapRecord::kHeadBytes));
  }
  // The release store publishes the record's bytes before Take's acquire load can see the new
  // count.
  m_written.store(written + 1, std::memory_order_release);
  return true;
}

size_t EventTap::Take(std::vector<TapRecord>* records, size_t limit) {
  uint64_t read = m_read.load(std::memory_order_relaxed);
  uint64_t written = m_written.load(std::memory_order_acquire);
  size_t count = static_cast<size_t>(std::min<uint64_t>(written - read, limit));
  for (size_t index = 0; index < count; ++index) {
    records->push_back(m_ring[(read + index) & (kCapacity - 1)]);
  }
  m_read.store(read + count, std::memory_order_release);
  return count;
}

void EventTap::Reset(const TapFilter& filter) {
  m_filter = filter;
  // Called only from Attach while the slot is not in use, so Offer, under the same mutex, skips
  // this tap.
  m_written.store(0, std::memory_order_relaxed);
  m_read.store(0, std::memory_order_relaxed);
  m_dropped.store(0, std::memory_order_relaxed);
}

void TapHub::Offer(const CoreEventFields& fields) {
  pt::MutexLock lock(m_mutex);
  for (size_t slot = 0; slot < kMaxTaps; ++slot) {
    // A full ring adds to the hub's total as well as to the tap's own count.
    if (m_inUse[slot] && m_taps[slot]->Filter().Matches(fields) && !m_taps[slot]->Put(fields)) {
      m_droppedTotal.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

EventTap* TapHub::Attach(const TapFilter& filter) {
  pt::MutexLock lock(m_mutex);
  for (size_t slot = 0; slot < kMaxTaps; ++slot) {
    if (!m_inUse[slot]) {
      if (!m_taps[slot]) {
        m_taps[slot] = std::make_unique<EventTap>();
      }
      m_taps[slot]->Reset(filter);
      m_inUse[slot] = true;
      m_active.store(true, std::memory_order_relaxed);
      m_attached.fetch_add(1, std::memory_order_relaxed);
      return m_taps[slot].get();
    }
  }
  return nullptr;
}

void TapHub::Detach(EventTap* tap) {
  pt::MutexLock lock(m_mutex);
  bool any = false;
  for (size_t slot = 0; slot < kMaxTaps; ++slot) {
    if (m_inUse[slot] && m_taps[slot].get() == tap) {
      m_inUse[slot] = false;
      m_attached.fetch_sub(1, std::memory_order_relaxed);
    }
    // The flag is recomputed over every slot, so it falls only when the last tap leaves.
    any = any || m_inUse[slot];
  }
  m_active.store(any, std::memory_order_relaxed);
}
