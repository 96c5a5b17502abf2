// Small building blocks of the runtime: the root class, the exception type, sleeping, thread
// identity and the locked exchange through which thread flags are written. All callable from any
// thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

namespace pt {

// Root of the runtime's classes: a virtual destructor and nothing else.
class unknown {
 public:
  unknown() = default;
  virtual ~unknown();
  unknown(const unknown&) = delete;
  unknown& operator=(const unknown&) = delete;
};

// Carries a message. The core never throws one; the thread procedure deletes one thrown (by
// pointer) out of a thread's cleanup.
class exception : public unknown {
 public:
  explicit exception(std::string message) : m_message(std::move(message)) {}
  ~exception() override;
  virtual std::string get_message() const { return m_message; }

 private:
  std::string m_message;
};

// Sleeps the calling thread for `milliseconds`.
void sleepms(int milliseconds);

// True when `id` names the calling thread.
bool iscurrentthread(pthread_t id);

// Tells the processor that the caller is spinning (a short pause), so a spin loop costs less.
inline void cpurelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Stores `value` in `location` and returns the previous value, as one full-barrier exchange.
int atomicexchange(std::atomic<int>& location, int value);

}  // namespace pt
