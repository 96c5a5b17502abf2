// The call threads (Read, load-time IOCTL) of one plug-in:
//  - how many run inside it, so that the Core can wait for them before it unloads the library;
//  - how many of them are Read calls, of which at most TILO_READ_CALLS_MAX run at once, and the
//    bytes of request payload their copies hold, within the plug-in's share of the bound on
//    Read copies (so that a slow reader's skipped Reads are its own, not the others');
//  - whether the plug-in's Close has begun: from then on no Read call may begin;
//  - the Read calls that have begun and not returned, and when each began;
//  - the Read calls skipped, so that they are reported without flooding the log.
// Begin/BeginRead: the thread that creates a call thread, before it starts it. End/EndRead: the
// call thread, as the last thing it does with the plug-in (or its creator, when it could not be
// started). EnterRead/LeaveRead: a Read call thread, right before it calls Read and right after.
// BeginClose, WaitIdle: the thread that stops the Core. CountSkip: any thread. Thread-safe: one
// lock, held only inside.
//
// "No Read begins once Close has begun": a Read call thread enters (EnterRead) under the same lock
// that BeginClose takes, so each Read either entered before Close began or is skipped. A Read
// requested while the plug-in was open is not lost to its thread's start-up: BeginClose first
// waits, up to kReadStartGrace, for the Read threads counted but not yet entered to enter. Entering
// is the call thread's last step before the call itself; still, a thread can be held off the
// processor between the two, and nothing the host sees tells a call that is about to begin from
// one that has begun (a Read may block until Close, so Close cannot wait for every Read to
// return). BeginClose therefore waits, before Close is called, until every Read that entered has
// either returned or entered at least kReadStartGrace ago: time enough for a thread that is not
// starved to make the call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <optional>
#include <set>

#include "runtime/mutex.h"

class CallCounter {
 public:
  using Clock = std::chrono::steady_clock;
  // A report of skipped Read calls follows the previous one by at least this much.
  static constexpr Clock::duration kSkipReportInterval = std::chrono::seconds(10);
  // How long BeginClose waits at most for a Read that entered just before it to be under way.
  static constexpr Clock::duration kReadStartGrace = std::chrono::milliseconds(100);

  // Why a Read call was skipped: TILO_READ_CALLS_MAX running, no room for its payload copy, no
  // thread.
  enum class Skip { kBusy, kNoRoom, kNoThread };

  // Counts a call thread (the load-time IOCTL).
  void Begin() EXCLUDES(m_mutex);
  // Counts a Read call thread whose payload copy takes `copyBytes`. Answers why not, counting
  // nothing, when TILO_READ_CALLS_MAX run already (kBusy), or when the copies of the plug-in's
  // running Reads would take more than `share` bytes with this one (kNoRoom; a Read without a
  // payload always fits).
  std::optional<Skip> BeginRead(size_t copyBytes = 0, size_t share = SIZE_MAX) EXCLUDES(m_mutex);
  void End() EXCLUDES(m_mutex);
  // Ends a Read counted by BeginRead with the same `copyBytes`; `entered`: whether its thread
  // called EnterRead (whatever it answered).
  void EndRead(size_t copyBytes = 0, bool entered = false) EXCLUDES(m_mutex);

  // A Read call thread's last step before it calls Read: true while the plug-in's Close has not
  // begun, and the Read counts as begun at `*entered`; false once Close has begun (the Read is
  // skipped). REQUIRES: BeginRead counted the call.
  bool EnterRead(Clock::time_point* entered) EXCLUDES(m_mutex);
  // The Read that EnterRead let in at `entered` has returned.
  void LeaveRead(Clock::time_point entered) EXCLUDES(m_mutex);
  // Called right before the plug-in's Close: waits up to kReadStartGrace for the Reads counted
  // and not yet entered to enter; then every later EnterRead answers false. Returns once every
  // Read that entered has returned or entered kReadStartGrace ago or earlier.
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
  Skips& SkipsOf(Skip why) REQUIRES(m_mutex) {
    return why == Skip::kBusy ? m_busy : why == Skip::kNoRoom ? m_noRoom : m_noThread;
  }

  // The counter's lock and the conditions WaitIdle and BeginClose sleep on.
  pt::Mutex m_mutex;
  pt::CondVar m_idle;      // signalled when m_running drops to 0
  pt::CondVar m_readLeft;  // signalled when a Read that entered returns, and when one enters

  // Guarded by m_mutex.
  int m_running GUARDED_BY(m_mutex) = 0;  // every call thread, Read calls included
  int m_reads GUARDED_BY(m_mutex) = 0;
  size_t m_copyBytes GUARDED_BY(m_mutex) = 0;  // payload copies of the running Reads
  int m_starting GUARDED_BY(m_mutex) = 0;      // Reads counted whose thread has not entered
  bool m_closing GUARDED_BY(m_mutex) = false;
  std::multiset<Clock::time_point> m_entered GUARDED_BY(m_mutex);  // Reads inside, when they began
  Skips m_busy GUARDED_BY(m_mutex);
  Skips m_noRoom GUARDED_BY(m_mutex);
  Skips m_noThread GUARDED_BY(m_mutex);
};
