#include "runtime/pt_thread.h"

#include <errno.h>

#include "runtime/pt_fatal.h"

namespace pt {

thread::thread(bool autofree)
    : handle(0), autofree(autofree), running(0), signaled(0), finished(0), released(0), wakeup(0) {}

thread::~thread() {
  if (atomicexchange(released, 1) == 0 && !autofree && running.load() != 0) {
    pthread_detach(handle.load());
  }
}

namespace {

std::atomic<int> g_failingStarts{0};

bool ShouldFailStart() {
  int remaining = g_failingStarts.load(std::memory_order_relaxed);
  while (remaining > 0) {
    if (g_failingStarts.compare_exchange_weak(remaining, remaining - 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void thread::fail_next_starts_for_test(int count) {
  g_failingStarts.store(count);
}

void thread::start() {
  if (atomicexchange(running, 1) != 0) {
    return;
  }
  if (create() != 0) {
    fatalerror(fatal_thread_create, "pthread_create() failed");
  }
}

int thread::try_start() {
  if (atomicexchange(running, 1) != 0) {
    return 0;
  }
  int error = ShouldFailStart() ? EAGAIN : create();
  if (error != 0) {
    atomicexchange(running, 0);  // as if never started: no OS thread to join or detach
  }
  return error;
}

int thread::create() {
  // Once the OS thread exists, an autofree object may already be gone: nothing below reads or
  // writes it unless it is joinable.
  const bool joinable = !autofree;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes,
                              joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int error = pthread_create(&id, &attributes, _threadproc, this);
  pthread_attr_destroy(&attributes);
  if (error == 0 && joinable) {
    handle.store(id, std::memory_order_release);
  }
  return error;
}

void thread::signal() {
  if (atomicexchange(signaled, 1) == 0) {
    wakeup.post();
  }
}

bool thread::waitsignal(int timeoutms) {
  return wakeup.wait(timeoutms);
}

void thread::waitfor() {
  if (atomicexchange(released, 1) != 0) {
    return;
  }
  if (iscurrentthread(handle.load())) {
    fatalerror(fatal_waitfor_self, "Can not waitfor() on myself");
  }
  if (autofree) {
    fatalerror(fatal_waitfor_autofree, "Can not waitfor() on an autofree thread");
  }
  if (running.load() == 0) {
    return;  // never started: there is no OS thread to join
  }
  pthread_join(handle.load(), nullptr);
  handle.store(0, std::memory_order_release);
}

void thread::cleanup() {}

void thread::epilogue() {
  try {
    cleanup();
  } catch (exception* e) {
    delete e;
  }
  finished.exchange(1);
  if (autofree) {
    delete this;
  }
}

void* thread::_threadproc(void* arg) {
  thread* self = static_cast<thread*>(arg);
  // Known to the body from its first instruction, also before start has stored it.
  self->handle.store(pthread_self(), std::memory_order_release);
  try {
    self->run();
  } catch (exception*) {
    self->epilogue();
    throw;
  }
  self->epilogue();
  return nullptr;
}

}  // namespace pt
