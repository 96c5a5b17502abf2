#include "app/liveness.h"

#include <gtest/gtest.h>

#include <tuple>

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

// Looks taken one after the other, each at its time, and what the judge says of each: a plug-in
// call running past the limit is a slow call, reported; only the service's own threads make it
// stuck.
TEST(Liveness, TheServiceIsStuckOnlyByItsOwnThreadsAndAPlugInCallIsSlow) {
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
    progress.eventsWaiting = true;
    progress.deliveryCalls = calls;
    progress.plugin = "slow.so";
    progress.schedulerCycles = cycles;
    return progress;
  };
  auto waiting = [&](uint64_t delivered, uint64_t cycles) {
    Core::Progress progress = idleAt(cycles);
    progress.eventsWaiting = true;
    progress.delivered = delivered;
    return progress;
  };
  auto inIoctl = [&](uint64_t cycles) {
    Core::Progress progress = inWrite(9, cycles);
    progress.viaIoctl = true;
    return progress;
  };
  Core::Progress stopping = inWrite(6, 7);
  stopping.running = false;
  Core::Progress quietScheduler = idle;
  quietScheduler.schedulerCycles = 40;
  struct Look {
    int atSeconds;
    Core::Progress progress;
    const char* stuck;  // null: the service moves on
    const char* slow;   // null: no slow call
  } looks[] = {
      {0, idle, nullptr, nullptr},
      {10, idleAt(2), nullptr, nullptr},      // asleep with nothing queued: alive however long
      {11, inWrite(6, 2), nullptr, nullptr},  // a call begins
      {20, inWrite(6, 3), nullptr, nullptr},  // 9 s in it
      {21, inWrite(6, 4), nullptr, "Write of plugin slow.so since "},
      {30, inWrite(6, 5), nullptr, "(19 s at least)"},
      {31, inWrite(7, 6), nullptr, nullptr},  // the next call
      {32, idleAt(7), nullptr, nullptr},
      {33, inIoctl(30), nullptr, nullptr},
      {44, inIoctl(31), nullptr, "IOCTL of plugin slow.so"},  // the scheduler moved on
      {45, stopping, nullptr, nullptr},                       // the stop has begun
      {46, waiting(100, 41), nullptr, nullptr},               // events wait, in no call
      {50, waiting(120, 42), nullptr, nullptr},               // delivered some meanwhile
      {60, waiting(120, 43), "the delivery thread has delivered nothing since ", nullptr},
      {61, quietScheduler, nullptr, nullptr},
      {70, quietScheduler, nullptr, nullptr},
      {71, quietScheduler, "the scheduler thread has completed no cycle since ", nullptr},
  };
  LivenessJudge judge(seconds(10));
  const auto start = LivenessJudge::Clock::time_point() + seconds(1000);
  const auto wall = std::chrono::system_clock::now();
  for (const Look& look : looks) {
    LivenessJudge::Verdict verdict =
        judge.Judge(look.progress, start + seconds(look.atSeconds), wall + seconds(look.atSeconds));
    for (auto [expected, said, what] :
         {std::tuple{look.stuck, verdict.stuck, "stuck"}, {look.slow, verdict.slowCall, "slow"}}) {
      if (expected == nullptr) {
        EXPECT_FALSE(said) << what << " at " << look.atSeconds << ": " << *said;
      } else {
        ASSERT_TRUE(said) << what << " at " << look.atSeconds;
        EXPECT_NE(said->find(expected), std::string::npos) << *said;
      }
    }
    if (verdict.slowCall) {
      EXPECT_EQ(verdict.slowPlugin, "slow.so");
      EXPECT_EQ(verdict.slowViaIoctl, look.progress.viaIoctl);
    }
  }
}

}  // namespace
