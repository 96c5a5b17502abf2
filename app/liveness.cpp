/*
 * Reads the watchdog request from the environment strings and judges, look by look, whether the
 * Core's threads move on. Each watched thread keeps its last counter value and the steady and wall
 * times when that value first appeared. Judge compares the steady age with the limit and uses the
 * wall time only in the text. Watched state is cleared whenever its condition does not hold, so
 * its clock starts again at the next look where it does.
 */
#include "app/liveness.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

namespace {

// A positive decimal number that fits, or 0.
unsigned long long ParsePositive(const char* text) {
  // A leading digit is required because strtoull would also accept leading spaces and a sign, and
  // would turn "-5" into a huge unsigned value.
  if (text == nullptr || *text < '0' || *text > '9') {
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  // Overflow (ERANGE) and trailing characters give 0, as does "0" itself, so 0 means refused.
  return errno == 0 && *end == '\0' ? value : 0;
}

std::string LocalTime(std::chrono::system_clock::time_point at) {
  time_t seconds = std::chrono::system_clock::to_time_t(at);
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

std::optional<std::chrono::microseconds> WatchdogInterval(const char* usec, const char* pid,
                                                          long ownPid) {
  unsigned long long interval = ParsePositive(usec);
  // The bound keeps the microseconds times 1000 within int64_t, so the interval still fits when
  // counted in nanoseconds.
  if (interval == 0 || interval > static_cast<unsigned long long>(INT64_MAX / 1000)) {
    return std::nullopt;
  }
  if (pid != nullptr && ParsePositive(pid) != static_cast<unsigned long long>(ownPid)) {
    return std::nullopt;  // meant for another process (the manager's pings go to the main PID)
  }
  return std::chrono::microseconds(static_cast<int64_t>(interval));
}

bool LivenessJudge::Watched::Moved(uint64_t now, Clock::time_point at,
                                   std::chrono::system_clock::time_point wall) {
  // A first look (seen false) counts as movement, so a newly watched thread gets the whole limit
  // before it can be judged.
  if (seen && now == value) {
    return false;
  }
  seen = true;
  value = now;
  since = at;
  wallSince = wall;
  return true;
}

LivenessJudge::Verdict LivenessJudge::Judge(const Core::Progress& progress, Clock::time_point now,
                                            std::chrono::system_clock::time_point wallNow) {
  Verdict verdict;
  if (!progress.running) {
    // Starting or stopping: the start and the stop have time limits of their own.
    m_call = Watched();
    m_delivery = Watched();
    m_scheduler = Watched();
    return verdict;
  }
  auto age = [&](const Watched& watched) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(now - watched.since).count());
  };
  if (!progress.inCall) {
    m_call = Watched();  // between calls, or asleep with nothing queued
  } else if (!m_call.Moved(progress.deliveryCalls, now, wallNow) && now - m_call.since >= m_limit) {
    verdict.slowPlugin = progress.plugin;
    verdict.slowViaIoctl = progress.viaIoctl;
    verdict.slowSince = m_call.wallSince;
    verdict.slowCall = "the delivery thread has been in the " +
                       std::string(progress.viaIoctl ? "IOCTL" : "Write") + " of plugin " +
                       progress.plugin + " since " + LocalTime(m_call.wallSince) + " (" +
                       age(m_call) + " s at least)";
  }
  // The delivery thread's own work: with events waiting and no plug-in call under way, it must
  // deliver something within the limit.
  if (progress.inCall || !progress.eventsWaiting) {
    m_delivery = Watched();
  } else if (!m_delivery.Moved(progress.deliveryCalls + progress.delivered, now, wallNow) &&
             now - m_delivery.since >= m_limit) {
    verdict.stuck = "the delivery thread has delivered nothing since " +
                    LocalTime(m_delivery.wallSince) + " (" + age(m_delivery) +
                    " s at least) while events wait, and it is in no plug-in call";
    return verdict;
  }
  if (!m_scheduler.Moved(progress.schedulerCycles, now, wallNow) &&
      now - m_scheduler.since >= m_limit) {
    verdict.stuck = "the scheduler thread has completed no cycle since " +
                    LocalTime(m_scheduler.wallSince) + " (" + age(m_scheduler) + " s at least)";
  }
  return verdict;
}
