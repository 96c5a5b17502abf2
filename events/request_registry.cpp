/*
 * Tracks cancelled request keys and the threads serving keyed Reads, each under m_mutex. A
 * reader's payload post records its buffer in m_pending through TakeSlot, and the next post from
 * that reader waits until BufferFreed erases that record and signals it. ReleaseAllReaders ends
 * every such wait for good at stop.
 */
#include "events/request_registry.h"

bool RequestRegistry::Cancel(uint32_t key) {
  pt::MutexLock lock(m_mutex);
  return m_cancelledKeys.Cancel(key);
}

void RequestRegistry::Revive(uint32_t key) {
  pt::MutexLock lock(m_mutex);
  m_cancelledKeys.Revive(key);
}

void RequestRegistry::TrackReader(uint32_t key, pthread_t thread, bool add) {
  if (key == 0) {
    return;
  }
  pt::MutexLock lock(m_mutex);
  if (add) {
    // A repeated add keeps the existing entry, so a pointer an earlier FindReader returned stays
    // valid.
    if (m_readers.find(thread) == m_readers.end()) {
      m_readers.emplace(thread, std::make_unique<ReaderEntry>());
    }
  } else {
    auto it = m_readers.find(thread);
    if (it != m_readers.end()) {
      // Dropping the pending record first keeps BufferFreed from signalling an entry that is
      // destroyed next.
      m_pending.erase(it->second.get());
      m_pendingReaders.store(m_pending.size());
      m_readers.erase(it);
    }
  }
}

ReaderEntry* RequestRegistry::FindReader(uint32_t key, pthread_t thread) {
  pt::MutexLock lock(m_mutex);
  if (m_cancelledKeys.Contains(key)) {
    return nullptr;
  }
  auto it = m_readers.find(thread);
  return it == m_readers.end() ? nullptr : it->second.get();
}

bool RequestRegistry::TakeSlot(ReaderEntry* entry, void* buffer) {
  pt::MutexLock lock(m_mutex);
  // Rechecks after each wake: a reader may be woken by a free or by the release.
  while (!m_released && m_pending.count(entry) != 0) {
    entry->slotFreed.Wait(m_mutex);
  }
  if (m_released) {
    return false;
  }
  m_pending[entry] = buffer;
  m_pendingReaders.store(m_pending.size());
  return true;
}

void RequestRegistry::BufferFreed(void* buffer) {
  // The pending buffer is recorded before its event is queued, so whoever frees it sees the count.
  if (buffer == nullptr || m_pendingReaders.load() == 0) {
    return;
  }
  pt::MutexLock lock(m_mutex);
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    if (it->second == buffer) {
      it->first->slotFreed.Signal();
      it = m_pending.erase(it);
    } else {
      ++it;
    }
  }
  m_pendingReaders.store(m_pending.size());
}

void RequestRegistry::ReleaseAllReaders() {
  pt::MutexLock lock(m_mutex);
  m_released = true;
  for (auto& [thread, entry] : m_readers) {
    entry->slotFreed.Signal();
  }
}
