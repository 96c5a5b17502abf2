#include "events/hold_table.h"

#include <algorithm>

#include "runtime/asymmetric_barrier.h"

namespace {
// The table whose calls this thread makes (the delivery thread's), once it has made one.
thread_local const HoldTable* t_callingTable = nullptr;
}  // namespace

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
  if (!removed) {
    // Perhaps the hold of the call in progress. Announce first, then look (see EndCall): either
    // EndCall sees the announcement and settles the call under this lock, or this look sees
    // that the call has ended and marks nothing. On the thread that makes the calls (a plug-in
    // releasing from inside its own call) program order already puts the look after the call's
    // start and before its end; from any other thread the heavy side of the barrier orders them.
    m_releasedInCall.store(true, std::memory_order_relaxed);
    if (t_callingTable != this) {
      pt::HeavyBarrier();
    }
    if (buffer == m_callBuffer.load(std::memory_order_acquire) &&
        holder == m_callHolder.load(std::memory_order_relaxed)) {
      m_releasedBuffer = buffer;  // the hold of the call in progress goes
      m_releasedHolder = holder;
    }
  }
  return removed && !othersLeft;
}

std::map<uint32_t, size_t> HoldTable::BuffersByHolder() {
  pt::MutexLock lock(m_mutex);
  std::map<uint32_t, size_t> counts;
  std::vector<uint32_t> holders;  // of one buffer
  for (auto it = m_holds.begin(); it != m_holds.end();) {
    holders.clear();
    void* buffer = it->first;
    for (; it != m_holds.end() && it->first == buffer; ++it) {
      if (std::find(holders.begin(), holders.end(), it->second) == holders.end()) {
        holders.push_back(it->second);
        ++counts[it->second];
      }
    }
  }
  return counts;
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

std::vector<void*> HoldTable::ReleaseHolder(uint32_t holder) {
  pt::MutexLock lock(m_mutex);
  std::vector<void*> touched;
  for (auto it = m_holds.begin(); it != m_holds.end();) {
    if (it->second == holder) {
      if (touched.empty() || touched.back() != it->first) {
        touched.push_back(it->first);
      }
      it = m_holds.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<void*> freed;
  for (void* buffer : touched) {
    if (m_holds.count(buffer) == 0) {
      freed.push_back(buffer);
    }
  }
  return freed;
}

// A release that the called plug-in posts during its call is ordered after BeginCall by the
// call itself (or by whatever the plug-in uses to hand the buffer to another of its threads).
void HoldTable::MakeCallsOnThisThread() {
  t_callingTable = this;
}

// EndCall (inline in the header) ends a call that nobody kept without the lock: m_callBuffer is
// cleared, then m_releasedInCall is read. Release does the opposite under the lock: it sets
// m_releasedInCall, then reads m_callBuffer. The two sides are split by an uneven barrier, light
// in EndCall (a compiler barrier, paid at every call) and heavy in a release from another thread
// (paid only by a release that found no hold of its own, which is rare), so at least one side sees
// the other's write: either this side sees no announcement, and the release's look came after the
// clearing and marked nothing; or the call is settled under the lock, after the release that
// announced itself, and the mark is cleared there, so a mark can never outlive the call it was made
// in.
//
// A kept call is settled under the lock before the call is cleared: a release that the keeper
// posts right after its call returned (from another of its threads) either comes first and still
// finds the call in progress, or comes after and finds the hold written. Clearing the call before
// the lock would let such a release find neither, and the hold would stay for ever.
bool HoldTable::SettleCall(void* buffer, uint32_t holder, bool keep, uint32_t deliverer) {
  pt::MutexLock lock(m_mutex);
  m_callBuffer.store(nullptr, std::memory_order_relaxed);
  bool released = m_releasedBuffer == buffer && m_releasedHolder == holder;
  m_releasedInCall.store(false, std::memory_order_relaxed);
  m_releasedBuffer = nullptr;
  bool held = m_holds.count(buffer) != 0;
  if (keep && !released) {
    if (!held) {
      m_holds.emplace(buffer, deliverer);
    }
    m_holds.emplace(buffer, holder);
    held = true;
  }
  return held;
}
