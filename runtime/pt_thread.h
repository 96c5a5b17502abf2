// Base class of every thread of the core. A derived class supplies `run` (the body) and may
// override `cleanup` (called on the thread after run).
//
// Two kinds, fixed at construction:
//  - joinable (autofree false): owned by whoever created it. The owner calls start, may signal,
//    and calls waitfor (join) from another thread; a derived class calls waitfor in its own
//    destructor, before its members go. Destroying a started thread without waitfor detaches it.
//  - autofree: the OS thread is detached and the object deletes itself when run and cleanup have
//    returned, so nobody may touch it once run can have returned; waitfor on it is fatal.
//
// Flags are written with a full-barrier exchange, so start, signal and the release of the OS
// thread each happen once even when threads race; any thread may read is_signaled/is_finished.
#pragma once

#include <pthread.h>

#include <atomic>

#include "runtime/pt_basics.h"
#include "runtime/pt_semaphore.h"

namespace pt {

class thread : public unknown {
 public:
  explicit thread(bool autofree);
  ~thread() override;

  // Creates the OS thread, once; later calls do nothing. Fatal when the OS refuses.
  void start();
  // Creates the OS thread like start, but answers the error number of a failed creation instead
  // of ending the process; 0 when the thread runs (or was started before). After a failure the
  // thread is as if never started, and an autofree object still belongs to the caller, who
  // deletes it.
  int try_start();
  // Tests only: the next `count` calls of try_start fail with EAGAIN, as when the system has no
  // room for another thread. start is not affected.
  static void fail_next_starts_for_test(int count);
  // Asks the thread to stop, once: sets the signaled flag and wakes one waitsignal.
  void signal();
  // Waits up to `timeoutms` (negative: without limit) for signal. True when a signal arrived.
  // Because signal posts only once, only the first waitsignal after it returns true; a body
  // tests is_signaled() to learn whether it must stop.
  bool waitsignal(int timeoutms);
  // Joins the OS thread; a second call returns at once. Only for joinable threads and only from
  // another thread: anything else ends the process (pt_fatal.h).
  void waitfor();

  bool is_signaled() const { return signaled.load(std::memory_order_relaxed) != 0; }
  bool is_finished() const { return finished.load(std::memory_order_acquire) != 0; }
  // The OS thread's identifier; zero until known. An autofree thread stores its own on entry,
  // before run.
  pthread_t get_handle() const { return handle.load(std::memory_order_acquire); }

 protected:
  virtual void run() = 0;
  virtual void cleanup();

 private:
  static void* _threadproc(void* arg);
  int create();
  void epilogue();

  std::atomic<pthread_t> handle;
  const bool autofree;
  std::atomic<int> running;
  std::atomic<int> signaled;
  std::atomic<int> finished;
  std::atomic<int> released;
  timedsem wakeup;
};

}  // namespace pt
