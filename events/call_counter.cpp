#include "events/call_counter.h"

#include "tiloserver/tilo_plugin.h"

void CallCounter::Begin() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_running;
}

bool CallCounter::BeginRead() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_reads >= TILO_READ_CALLS_MAX) {
    return false;
  }
  ++m_reads;
  ++m_running;
  return true;
}

void CallCounter::End() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (--m_running == 0) {
    m_idle.notify_all();
  }
}

void CallCounter::EndRead() {
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_reads;
  if (--m_running == 0) {
    m_idle.notify_all();
  }
}

bool CallCounter::MayRead() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_closing;
}

void CallCounter::BeginClose() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closing = true;
}

void CallCounter::WaitIdle() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_idle.wait(lock, [this] { return m_running == 0; });
}

uint64_t CallCounter::CountSkip(Skip why, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Skips& skips = SkipsOf(why);
  ++skips.unreported;
  if (skips.reported && now - skips.lastReport < kSkipReportInterval) {
    return 0;
  }
  skips.reported = true;
  skips.lastReport = now;
  uint64_t count = skips.unreported;
  skips.unreported = 0;
  return count;
}

uint64_t CallCounter::TakeUnreported(Skip why) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Skips& skips = SkipsOf(why);
  uint64_t count = skips.unreported;
  skips.unreported = 0;
  return count;
}
