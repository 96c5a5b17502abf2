/*
 * Numbers each cancellation so that, past the capacity, the oldest one is forgotten first.
 */
#include "events/cancelled_keys.h"

bool CancelledKeys::Cancel(uint32_t key) {
  uint64_t number = m_nextCancel++;
  m_cancelled[key] = number;
  m_order.emplace_back(key, number);
  if (m_order.size() <= m_capacity) {
    return false;
  }
  // The deque is now one over capacity: its oldest entry leaves, and forgets its key only if that
  // entry is still the key's latest.
  auto [oldKey, oldNumber] = m_order.front();
  m_order.pop_front();
  auto it = m_cancelled.find(oldKey);
  if (it == m_cancelled.end() || it->second != oldNumber) {
    return false;  // revived or cancelled again since: nothing to forget
  }
  m_cancelled.erase(it);
  return true;
}
