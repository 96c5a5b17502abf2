// A plain POSIX mutex with an RAII guard, and a condition variable that waits on it, all annotated
// so that clang checks the locking rule of the core: each lock is held only around its own table,
// never two at once, never during a call into a plug-in. Not copyable. Any thread may use them.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "runtime/pt_fatal.h"
#include "runtime/thread_annotations.h"

namespace pt {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() { pthread_mutex_init(&m_mutex, nullptr); }
  ~Mutex() { pthread_mutex_destroy(&m_mutex); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { pthread_mutex_lock(&m_mutex); }
  void Unlock() RELEASE() { pthread_mutex_unlock(&m_mutex); }

 private:
  friend class CondVar;
  pthread_mutex_t m_mutex;
};

// Holds a Mutex for the lifetime of the guard.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~MutexLock() RELEASE() { m_mutex.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_mutex;
};

// A condition variable. Wait releases the mutex while it sleeps and holds it again when it
// returns; it may return without a signal, so the caller waits in a loop on its own condition,
// which it reads and changes only with the mutex held. Deadlines are on the monotonic clock, so
// that a step of the wall clock neither ends a wait early nor stretches it.
class CondVar {
 public:
  // `failure`: the message of the fatal error that ends the process when the system cannot create
  // the condition variable (pt_fatal.h).
  explicit CondVar(const char* failure = "Condition variable failed") {
    pthread_condattr_t attributes;
    bool ok = pthread_condattr_init(&attributes) == 0;
    if (ok) {
      ok = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
           pthread_cond_init(&m_cond, &attributes) == 0;
      pthread_condattr_destroy(&attributes);
    }
    if (!ok) {
      fatalerror(fatal_sync_object, failure);
    }
  }
  ~CondVar() { pthread_cond_destroy(&m_cond); }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // The monotonic time `milliseconds` (not negative) from now, for WaitUntil.
  static timespec DeadlineAfter(int milliseconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
  }

  void Wait(Mutex& mutex) REQUIRES(mutex) { pthread_cond_wait(&m_cond, &mutex.m_mutex); }
  // False when `deadline` (from DeadlineAfter) has passed.
  bool WaitUntil(Mutex& mutex, const timespec& deadline) REQUIRES(mutex) {
    return pthread_cond_timedwait(&m_cond, &mutex.m_mutex, &deadline) != ETIMEDOUT;
  }
  // Wakes one waiter / every waiter. The caller may hold the mutex or not.
  void Signal() { pthread_cond_signal(&m_cond); }
  void SignalAll() { pthread_cond_broadcast(&m_cond); }

 private:
  pthread_cond_t m_cond;
};

}  // namespace pt
