// The state of requests in flight: which request keys are cancelled (the latest
// CancelledKeys::kDefaultCapacity cancellations are remembered), and which threads are serving a
// Read request (readers). A reader may have one payload buffer in flight: its second
// keyed payload post waits on the reader's slot until the first buffer has been freed.
// Thread-safe: every operation takes the registry's own lock, and no other; the only wait (a
// reader's, for its slot) sleeps on a condition variable that releases the lock.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>

#include "events/cancelled_keys.h"
#include "runtime/mutex.h"

// One running Read call that serves a request. Owned by the registry; exists from the start to
// the end of that call, and only its own thread waits on it (with the registry's lock).
struct ReaderEntry {
  pt::CondVar slotFreed;  // signalled when the reader's pending buffer is freed, and at release
};

class RequestRegistry {
 public:
  // Marks `key` cancelled: later keyed posts with it are refused. True when this made the
  // registry forget the oldest cancellation it remembered.
  bool Cancel(uint32_t key) EXCLUDES(m_mutex);
  // A new request with `key` revives it.
  void Revive(uint32_t key) EXCLUDES(m_mutex);
  // Registers (add) or removes the reader entry of `thread`. Key 0: nothing (not a reader).
  void TrackReader(uint32_t key, pthread_t thread, bool add) EXCLUDES(m_mutex);
  // The entry of `thread` when it may post under `key`: null when the key is cancelled or the
  // thread serves no request. The entry stays valid while its own thread is inside a post.
  ReaderEntry* FindReader(uint32_t key, pthread_t thread) EXCLUDES(m_mutex);
  // Flow control of the reader's post of `buffer` (not null): waits until the reader's previous
  // buffer has been freed, then records `buffer` as the one in flight. False, and nothing recorded,
  // once the readers have been released at stop: at once, or when that release woke the wait.
  bool TakeSlot(ReaderEntry* entry, void* buffer) EXCLUDES(m_mutex);
  // `buffer` was freed: every reader whose pending buffer it was may post again.
  void BufferFreed(void* buffer) EXCLUDES(m_mutex);
  // At stop, once delivery has ended (nothing would free a pending buffer any more): wakes every
  // reader whatever it waits for, and from now on no reader waits.
  void ReleaseAllReaders() EXCLUDES(m_mutex);

 private:
  // The registry's lock (the readers' conditions are in their entries).
  pt::Mutex m_mutex;

  // Guarded by m_mutex.
  CancelledKeys m_cancelledKeys GUARDED_BY(m_mutex);
  std::map<pthread_t, std::unique_ptr<ReaderEntry>> m_readers GUARDED_BY(m_mutex);
  // The buffer each reader has posted and that has not been freed yet: the reader's slot is taken
  // while it has an entry here.
  std::map<ReaderEntry*, void*> m_pending GUARDED_BY(m_mutex);
  bool m_released GUARDED_BY(m_mutex) = false;  // ReleaseAllReaders was called

  // Written with m_mutex held, read without it: the size of m_pending. Most freed buffers concern
  // no reader, and their free need not take the lock.
  // On a line of its own: the delivery thread reads it for every buffer it frees.
  alignas(64) std::atomic<size_t> m_pendingReaders{0};
};
