#include "app/liveness.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

TEST(Liveness, WatchdogIntervalReadsTheEnvironmentAsSdWatchdogEnabled) {
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<microseconds> interval;
  } cases[] = {
      {"30000000", nullptr, microseconds(30000000)},
      {"250000", "4242", microseconds(250000)},  // this process's ID
      {"250000", "4243", std::nullopt},          // another process's
      {"250000", "", std::nullopt},
      {"250000", "x", std::nullopt},
      {nullptr, "4242", std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"12abc", nullptr, std::nullopt},
      {"99999999999999999999999", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WatchdogInterval(c.usec, c.pid, 4242), c.interval)
        << (c.usec ? c.usec : "(unset)") << " " << (c.pid ? c.pid : "(unset)");
  }
}

// Looks taken one after the other, each at its time, and what the judge says of each.
TEST(Liveness, AThreadThatDoesNotMoveOnForTheLimitIsStuck) {
  Core::Progress idle;
  idle.running = true;
  idle.deliveryCalls = 5;
  idle.schedulerCycles = 1;
  auto idleAt = [&](uint64_t cycles) {
    Core::Progress progress = idle;
    progress.schedulerCycles = cycles;
    return progress;
  };
  auto inWrite = [&](uint64_t calls, uint64_t cycles) {
    Core::Progress progress = idle;
    progress.inCall = true;
    progress.deliveryCalls = calls;
    progress.plugin = "slow.so";
    progress.schedulerCycles = cycles;
    return progress;
  };
  Core::Progress inIoctl = inWrite(9, 30);
  inIoctl.viaIoctl = true;
  Core::Progress stopping = inWrite(6, 7);
  stopping.running = false;
  Core::Progress quietScheduler = idle;
  quietScheduler.schedulerCycles = 40;
  struct Look {
    int atSeconds;
    Core::Progress progress;
    const char* problem;  // null: alive
  } looks[] = {
      {0, idle, nullptr},
      {10, idleAt(2), nullptr},      // asleep with nothing queued: alive however long
      {11, inWrite(6, 2), nullptr},  // a call begins
      {20, inWrite(6, 3), nullptr},  // 9 s in it
      {21, inWrite(6, 4), "Write of plugin slow.so since "},
      {30, inWrite(6, 5), "(19 s at least)"},
      {31, inWrite(7, 6), nullptr},  // the next call
      {32, idleAt(7), nullptr},
      {33, inIoctl, nullptr},
      {44, inIoctl, "IOCTL of plugin slow.so"},  // the scheduler moved on, delivery did not
      {45, stopping, nullptr},                   // the stop has begun
      {46, quietScheduler, nullptr},
      {55, quietScheduler, nullptr},
      {56, quietScheduler, "the scheduler thread has completed no cycle since "},
  };
  LivenessJudge judge(seconds(10));
  const auto start = LivenessJudge::Clock::time_point() + seconds(1000);
  const auto wall = std::chrono::system_clock::now();
  for (const Look& look : looks) {
    std::optional<std::string> problem =
        judge.Judge(look.progress, start + seconds(look.atSeconds), wall + seconds(look.atSeconds));
    if (look.problem == nullptr) {
      EXPECT_FALSE(problem) << "at " << look.atSeconds << ": " << *problem;
    } else {
      ASSERT_TRUE(problem) << "at " << look.atSeconds;
      EXPECT_NE(problem->find(look.problem), std::string::npos) << *problem;
    }
  }
}

}  // namespace
