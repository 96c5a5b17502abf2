#include "runtime/pt_semaphore.h"

#include <errno.h>
#include <time.h>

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

timedsem::timedsem(int initialcount) : m_count(initialcount) {
  pthread_condattr_t attributes;
  bool ok = pthread_mutex_init(&m_mutex, nullptr) == 0 && pthread_condattr_init(&attributes) == 0;
  if (ok) {
    ok = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
         pthread_cond_init(&m_cond, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
  }
  if (!ok) {
    fatalerror(fatal_sync_object, "Timed semaphore failed");
  }
}

timedsem::~timedsem() {
  pthread_cond_destroy(&m_cond);
  pthread_mutex_destroy(&m_mutex);
}

bool timedsem::wait(int timeoutms) {
  timespec deadline{};
  if (timeoutms >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutms / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  pthread_mutex_lock(&m_mutex);
  // The deadline is fixed once: wake-ups that find the count taken by another thread wait only
  // for what is left of the time-out.
  while (m_count <= 0) {
    if (timeoutms < 0) {
      pthread_cond_wait(&m_cond, &m_mutex);
    } else if (pthread_cond_timedwait(&m_cond, &m_mutex, &deadline) == ETIMEDOUT) {
      pthread_mutex_unlock(&m_mutex);
      return false;
    }
  }
  --m_count;
  pthread_mutex_unlock(&m_mutex);
  return true;
}

void timedsem::post() {
  pthread_mutex_lock(&m_mutex);
  ++m_count;
  pthread_cond_signal(&m_cond);
  pthread_mutex_unlock(&m_mutex);
}

}  // namespace pt
