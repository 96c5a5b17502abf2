#include "app/liveness.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

namespace {

// A positive decimal number that fits, or 0.
unsigned long long ParsePositive(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') {
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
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
  if (seen && now == value) {
    return false;
  }
  seen = true;
  value = now;
  since = at;
  wallSince = wall;
  return true;
}

std::optional<std::string> LivenessJudge::Judge(const Core::Progress& progress,
                                                Clock::time_point now,
                                                std::chrono::system_clock::time_point wallNow) {
  if (!progress.running) {
    // Starting or stopping: the start and the stop have time limits of their own.
    m_delivery = Watched();
    m_scheduler = Watched();
    return std::nullopt;
  }
  auto age = [&](const Watched& watched) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - watched.since).count();
  };
  if (!progress.inCall) {
    m_delivery = Watched();  // between calls, or asleep with nothing queued
  } else if (!m_delivery.Moved(progress.deliveryCalls, now, wallNow) &&
             now - m_delivery.since >= m_limit) {
    return "the delivery thread has been in the " +
           std::string(progress.viaIoctl ? "IOCTL" : "Write") + " of plugin " + progress.plugin +
           " since " + LocalTime(m_delivery.wallSince) + " (" + std::to_string(age(m_delivery)) +
           " s at least)";
  }
  if (!m_scheduler.Moved(progress.schedulerCycles, now, wallNow) &&
      now - m_scheduler.since >= m_limit) {
    return "the scheduler thread has completed no cycle since " + LocalTime(m_scheduler.wallSince) +
           " (" + std::to_string(age(m_scheduler)) + " s at least)";
  }
  return std::nullopt;
}
