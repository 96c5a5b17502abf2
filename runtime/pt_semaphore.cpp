#include "runtime/pt_semaphore.h"

#include <errno.h>

#include "runtime/pt_fatal.h"

namespace pt {

semaphore::semaphore(int initialcount) {
  if (sem_init(&m_handle, 0, static_cast<unsigned>(initialcount)) != 0) {
    fatalerror(fatal_sync_object, "Semaphore failed");
  }
}

semaphore::~semaphore() {
  sem_destroy(&m_handle);
}

void semaphore::wait() {
  while (sem_wait(&m_handle) != 0) {
    if (errno != EINTR) {
      fatalerror(fatal_sync_object, "Semaphore failed");
    }
  }
}

void semaphore::post() {
  if (sem_post(&m_handle) != 0) {
    fatalerror(fatal_sync_object, "Semaphore failed");
  }
}

timedsem::timedsem(int initialcount) : m_count(initialcount) {}

timedsem::~timedsem() = default;

bool timedsem::wait(int timeoutms) {
  // The deadline is fixed once: wake-ups that find the count taken by another thread wait only
  // for what is left of the time-out.
  timespec deadline = timeoutms >= 0 ? CondVar::DeadlineAfter(timeoutms) : timespec{};
  MutexLock lock(m_mutex);
  while (m_count <= 0) {
    if (timeoutms < 0) {
      m_posted.Wait(m_mutex);
    } else if (!m_posted.WaitUntil(m_mutex, deadline)) {
      return false;
    }
  }
  --m_count;
  return true;
}

void timedsem::post() {
  MutexLock lock(m_mutex);
  ++m_count;
  m_posted.Signal();
}

}  // namespace pt
