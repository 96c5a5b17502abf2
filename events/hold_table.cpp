#include "events/hold_table.h"

void HoldTable::Add(void* buffer, uint32_t holder) {
  if (buffer == nullptr) {
    return;
  }
  pt::MutexLock lock(m_mutex);
  m_holds.emplace(buffer, holder);
}

bool HoldTable::Release(void* buffer, uint32_t holder) {
  if (buffer == nullptr) {
    return false;
  }
  pt::MutexLock lock(m_mutex);
  auto [first, last] = m_holds.equal_range(buffer);
  bool removed = false;
  bool othersLeft = false;
  for (auto it = first; it != last;) {
    if (it->second == holder) {
      it = m_holds.erase(it);
      removed = true;
    } else {
      othersLeft = true;
      ++it;
    }
  }
  return removed && !othersLeft;
}

std::vector<void*> HoldTable::TakeAll() {
  pt::MutexLock lock(m_mutex);
  std::vector<void*> buffers;
  for (auto it = m_holds.begin(); it != m_holds.end(); it = m_holds.upper_bound(it->first)) {
    buffers.push_back(it->first);
  }
  m_holds.clear();
  return buffers;
}
