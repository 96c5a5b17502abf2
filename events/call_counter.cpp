/*
 * Each CallCounter method takes the one mutex, changes the counts, and signals m_idle or
 * m_readLeft so that WaitIdle and BeginClose recheck their conditions.
 */
#include "events/call_counter.h"

#include "tiloserver/tilo_plugin.h"

void CallCounter::Begin() {
  pt::MutexLock lock(m_mutex);
  ++m_running;
}

std::optional<CallCounter::Skip> CallCounter::BeginRead(size_t copyBytes, size_t share) {
  pt::MutexLock lock(m_mutex);
  if (m_reads >= TILO_READ_CALLS_MAX) {
    return Skip::kBusy;
  }
  // Written without adding, so neither side can overflow: with share 100, 70 held and a copy of
  // 40, 70 > 60 answers kNoRoom.
  if (copyBytes != 0 && (copyBytes > share || m_copyBytes > share - copyBytes)) {
    return Skip::kNoRoom;
  }
  m_copyBytes += copyBytes;
  ++m_starting;
  ++m_reads;
  ++m_running;
  return std::nullopt;
}

void CallCounter::End() {
  pt::MutexLock lock(m_mutex);
  if (--m_running == 0) {
    m_idle.SignalAll();
  }
}

void CallCounter::EndRead(size_t copyBytes, bool entered) {
  pt::MutexLock lock(m_mutex);
  // A thread that never entered is still counted in m_starting; dropping it wakes BeginClose's
  // first wait.
  if (!entered) {
    --m_starting;
    m_readLeft.SignalAll();
  }
  m_copyBytes -= copyBytes;
  --m_reads;
  if (--m_running == 0) {
    m_idle.SignalAll();
  }
}

bool CallCounter::EnterRead(Clock::time_point* entered) {
  pt::MutexLock lock(m_mutex);
  // The Read stops counting as starting even when it is refused; the caller then ends it with
  // entered true.
  --m_starting;
  m_readLeft.SignalAll();
  if (m_closing) {
    return false;
  }
  *entered = Clock::now();
  m_entered.insert(*entered);
  return true;
}

void CallCounter::LeaveRead(Clock::time_point entered) {
  pt::MutexLock lock(m_mutex);
  // Two Reads may enter at the same instant, so only one copy of that time is erased.
  auto found = m_entered.find(entered);
  if (found != m_entered.end()) {
    m_entered.erase(found);
  }
  m_readLeft.SignalAll();
}

void CallCounter::BeginClose() {
  pt::MutexLock lock(m_mutex);
  // The deadline holds even if the Reads never enter; closing begins regardless.
  const Clock::time_point deadline = Clock::now() + kReadStartGrace;
  while (m_starting > 0) {
    Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      break;
    }
    // Rounded up, so that the wait does not wake just short of the deadline and spin.
    auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    m_readLeft.WaitUntil(m_mutex, pt::CondVar::DeadlineAfter(static_cast<int>(milliseconds)));
  }
  m_closing = true;
  while (!m_entered.empty()) {
    // The newest entry is the last to age past the grace, so once it has, all have.
    Clock::duration left = *m_entered.rbegin() + kReadStartGrace - Clock::now();
    if (left <= Clock::duration::zero()) {
      return;
    }
    auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    m_readLeft.WaitUntil(m_mutex, pt::CondVar::DeadlineAfter(static_cast<int>(milliseconds)));
  }
}

void CallCounter::WaitIdle() {
  pt::MutexLock lock(m_mutex);
  while (m_running != 0) {
    m_idle.Wait(m_mutex);
  }
}

uint64_t CallCounter::CountSkip(Skip why, Clock::time_point now) {
  pt::MutexLock lock(m_mutex);
  Skips& skips = SkipsOf(why);
  ++skips.unreported;
  // The first skip answers 1; later skips within ten seconds answer 0 and accumulate; the next
  // skip after that answers their sum.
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
  pt::MutexLock lock(m_mutex);
  Skips& skips = SkipsOf(why);
  uint64_t count = skips.unreported;
  skips.unreported = 0;
  return count;
}
