// The call threads (Read, load-time IOCTL) of one plug-in:
//  - how many run inside it, so that the Core can wait for them before it unloads the library;
//  - how many of them are Read calls, of which at most TILO_READ_CALLS_MAX run at once;
//  - whether the plug-in's Close has begun: from then on no Read call may begin;
//  - the Read calls skipped, so that they are reported without flooding the log.
// Begin/BeginRead: the thread that creates a call thread, before it starts it. End/EndRead: the
// call thread, as the last thing it does with the plug-in (or its creator, when it could not be
// started). MayRead: a Read call thread, right before it calls Read. BeginClose, WaitIdle: the
// thread that stops the Core. CountSkip: any thread. Thread-safe: one lock, held only inside.
#pragma once

#include <stdint.h>

#include <chrono>

#include "runtime/mutex.h"

class CallCounter {
 public:
  using Clock = std::chrono::steady_clock;
  // A report of skipped Read calls follows the previous one by at least this much.
  static constexpr Clock::duration kSkipReportInterval = std::chrono::seconds(10);

  // Why a Read call was skipped.
  enum class Skip { kBusy, kNoThread };

  // Counts a call thread (the load-time IOCTL).
  void Begin() EXCLUDES(m_mutex);
  // Counts a Read call thread; false, counting nothing, when TILO_READ_CALLS_MAX run already.
  bool BeginRead() EXCLUDES(m_mutex);
  void End() EXCLUDES(m_mutex);
  void EndRead() EXCLUDES(m_mutex);

  // True while the plug-in's Close has not begun: the Read call may go ahead. Close does not
  // begin before a Read that got true here has begun; it may run alongside it.
  bool MayRead() EXCLUDES(m_mutex);
  // Called right before the plug-in's Close: every later MayRead answers false.
  void BeginClose() EXCLUDES(m_mutex);

  // Blocks until no call thread of the plug-in runs.
  void WaitIdle() EXCLUDES(m_mutex);

  // Counts one skipped Read call. Answers how many skips of that kind to report now, this one
  // included: the first at once, then those counted meanwhile once kSkipReportInterval has passed
  // since the last report; 0 in between.
  uint64_t CountSkip(Skip why, Clock::time_point now) EXCLUDES(m_mutex);
  // Skips of that kind not reported yet; from now on they count as reported.
  uint64_t TakeUnreported(Skip why) EXCLUDES(m_mutex);

 private:
  struct Skips {
    uint64_t unreported = 0;
    bool reported = false;  // once: later reports wait for the interval
    Clock::time_point lastReport{};
  };
  Skips& SkipsOf(Skip why) REQUIRES(m_mutex) { return why == Skip::kBusy ? m_busy : m_noThread; }

  // The counter's lock and the condition WaitIdle sleeps on.
  pt::Mutex m_mutex;
  pt::CondVar m_idle;  // signalled when m_running drops to 0

  // Guarded by m_mutex.
  int m_running GUARDED_BY(m_mutex) = 0;  // every call thread, Read calls included
  int m_reads GUARDED_BY(m_mutex) = 0;
  bool m_closing GUARDED_BY(m_mutex) = false;
  Skips m_busy GUARDED_BY(m_mutex);
  Skips m_noThread GUARDED_BY(m_mutex);
};
