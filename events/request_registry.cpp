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
    if (m_readers.find(thread) == m_readers.end()) {
      m_readers.emplace(thread, std::make_unique<ReaderEntry>());
    }
  } else {
    auto it = m_readers.find(thread);
    if (it != m_readers.end()) {
      m_pendingReaders -= it->second->pending != nullptr;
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
  {
    pt::MutexLock lock(m_mutex);
    if (m_released) {
      return false;
    }
  }
  // Released after the look above: the release posts this slot too, so the wait ends.
  entry->slot.wait();
  pt::MutexLock lock(m_mutex);
  if (m_released) {
    return false;
  }
  m_pendingReaders += (entry->pending == nullptr) - (buffer == nullptr);
  entry->pending = buffer;
  return true;
}

void RequestRegistry::BufferFreed(void* buffer) {
  // The pending buffer is set before its event is queued, so whoever frees it sees the count.
  if (buffer == nullptr || m_pendingReaders.load() == 0) {
    return;
  }
  pt::MutexLock lock(m_mutex);
  for (auto& [thread, entry] : m_readers) {
    if (entry->pending == buffer) {
      entry->pending = nullptr;
      --m_pendingReaders;
      entry->slot.post();
    }
  }
}

void RequestRegistry::ReleaseAllReaders() {
  pt::MutexLock lock(m_mutex);
  m_released = true;
  for (auto& [thread, entry] : m_readers) {
    entry->slot.post();
  }
}
