#include "events/plugin_counters.h"

#include "events/post_rules.h"

void PluginCounters::CountRefused(int32_t code) {
  for (size_t index = 0; index < kRefusalCodes.size(); ++index) {
    if (kRefusalCodes[index] == code) {
      m_refused[index].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

PluginCounterTable::PluginCounterTable()
    : m_ids(new std::atomic<uint32_t>[kCapacity]()),
      m_rows(new std::atomic<PluginCounters*>[kCapacity]()) {}

PluginCounters* PluginCounterTable::Register(uint32_t id, const std::string& fileName) {
  size_t count = m_count.load(std::memory_order_relaxed);
  for (size_t index = 0; index < count; ++index) {
    if (m_ids[index].load(std::memory_order_relaxed) == id) {
      return m_rows[index].load(std::memory_order_relaxed);
    }
  }
  if (count == kCapacity) {
    return nullptr;
  }
  m_owned.push_back(std::make_unique<PluginCounters>(id, fileName));
  m_ids[count].store(id, std::memory_order_relaxed);
  m_rows[count].store(m_owned.back().get(), std::memory_order_relaxed);
  m_count.store(count + 1, std::memory_order_release);
  return m_owned.back().get();
}

PluginCounters& PluginCounterTable::Find(uint32_t id) {
  size_t count = m_count.load(std::memory_order_acquire);
  for (size_t index = 0; index < count; ++index) {
    if (m_ids[index].load(std::memory_order_relaxed) == id) {
      return *m_rows[index].load(std::memory_order_relaxed);
    }
  }
  return m_other;
}

void PluginCounterTable::CountPost(const CoreEventFields& fields, int32_t resultCode) {
  PostAction action = ClassifyPost(fields);
  if (resultCode == TILO_RESULT_DONE) {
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
