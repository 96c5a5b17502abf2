#include "events/call_counter.h"

void CallCounter::Begin() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_running;
}

void CallCounter::End() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (--m_running == 0) {
    m_idle.notify_all();
  }
}

void CallCounter::WaitIdle() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_idle.wait(lock, [this] { return m_running == 0; });
}
