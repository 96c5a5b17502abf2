/*
 * Counts refusals by code, keeps the table of plug-in rows and files each post under one row or
 * total. Register, from one thread, fills an open-addressed slot and appends to the ordered list,
 * publishing with release stores. Find and Rows read with acquire loads and no lock. CountPost
 * classifies the post with ClassifyPost to pick the counter.
 */
#include "events/plugin_counters.h"

#include "events/post_rules.h"

void PluginCounters::CountRefused(int32_t code) {
  for (size_t index = 0; index < kRefusalCodes.size(); ++index) {
    // An unknown code falls through the five and is not counted.
    if (kRefusalCodes[index] == code) {
      m_refused[index].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

// The trailing () value-initialises every entry, so every slot starts empty with a null row.
PluginCounterTable::PluginCounterTable()
    : m_slotIds(new std::atomic<uint32_t>[kSlots]()),
      m_slotRows(new std::atomic<PluginCounters*>[kSlots]()),
      m_rows(new std::atomic<PluginCounters*>[kCapacity]()) {}

PluginCounters* PluginCounterTable::Register(uint32_t id, const std::string& fileName) {
  size_t slot = SlotOf(id);
  // Linear probe from the hashed slot. An ID already present returns its row, so a second Register
  // keeps the first file name.
  while (PluginCounters* row = m_slotRows[slot].load(std::memory_order_relaxed)) {
    if (m_slotIds[slot].load(std::memory_order_relaxed) == id) {
      return row;
    }
    slot = (slot + 1) % kSlots;
  }
  size_t count = m_count.load(std::memory_order_relaxed);
  // Checked only after the probe, so an ID already registered is still returned when the table is
  // full.
  if (count == kCapacity) {
    return nullptr;
  }
  m_owned.push_back(std::make_unique<PluginCounters>(id, fileName));
  PluginCounters* row = m_owned.back().get();
  // ID first, then the row with release: a Find that sees the row also sees its ID.
  m_slotIds[slot].store(id, std::memory_order_relaxed);
  m_slotRows[slot].store(row, std::memory_order_release);
  // The entry is written before the release of m_count, so Rows never reads an unwritten entry.
  m_rows[count].store(row, std::memory_order_relaxed);
  m_count.store(count + 1, std::memory_order_release);
  return row;
}

PluginCounters& PluginCounterTable::Find(uint32_t id) {
  // Never more slots used than kCapacity, so an empty slot ends every probe.
  size_t slot = SlotOf(id);
  // Acquire pairs with Register's release store of the row.
  while (PluginCounters* row = m_slotRows[slot].load(std::memory_order_acquire)) {
    if (m_slotIds[slot].load(std::memory_order_relaxed) == id) {
      return *row;
    }
    slot = (slot + 1) % kSlots;
  }
  return m_other;
}

void PluginCounterTable::CountPost(const CoreEventFields& fields, int32_t resultCode) {
  PostAction action = ClassifyPost(fields);
  if (resultCode == TILO_RESULT_DONE) {
    // Accepted releases and cancels are counted nowhere.
    if (action == PostAction::kQueue) {
      Find(fields.senderId).CountPosted();
    } else if (action == PostAction::kRequest) {
      m_requests.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  // Requests and cancels carry no sender; a release names its holder, and is counted under it.
  Find(fields.senderId).CountRefused(resultCode);
}

void PluginCounterTable::CountNotice(int32_t resultCode) {
  if (resultCode == TILO_RESULT_DONE) {
    m_notices.fetch_add(1, std::memory_order_relaxed);
  }
}

std::vector<const PluginCounters*> PluginCounterTable::Rows() const {
  size_t count = m_count.load(std::memory_order_acquire);
  std::vector<const PluginCounters*> rows;
  rows.reserve(count);
  for (size_t index = 0; index < count; ++index) {
    rows.push_back(m_rows[index].load(std::memory_order_relaxed));
  }
  return rows;
}
