// The system monitor on its own: the throttling decision and the scheduler's cycles, run one by
// one over a fake clock and allocator, with what it posts recorded instead of routed.
#include "monitor/system_monitor.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <wx/init.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/monitor_fakes.h"
#include "tests/support/system_monitor_test_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace monitor_fakes;

// What a SystemMonitor on its own posts and switches, as the router would receive it.
class RecordingPort : public MonitorPort {
 public:
  void PostNotice(const std::string& payload, uint32_t type, uint32_t) override {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%X", type);
    posted.push_back(std::string(hex) + " " + Logged(payload));
  }
  void SetThrottled(bool on) override { throttled = on; }
  void StartInitialReads() override { ++initialReads; }

  std::vector<std::string> posted;  // as Notices() shows them, documents included
  bool throttled = false;
  int initialReads = 0;
};

// A SystemMonitor over a fake machine and a settings file in a directory of its own; the test
// runs the scheduler's cycles itself, so no scheduler thread runs.
class SteppedMonitor {
 public:
  explicit SteppedMonitor(const std::string& settings)
      : m_monitor(wxFileName(m_dir.Path("tiloserver")), port) {
    std::ofstream(m_dir.Path("core.xml")) << settings;
    m_monitor.SetSources(machine.Sources());
  }
  // The scheduler's steps, run on the test's thread.
  SchedulerCycle BeginScheduling() { return SystemMonitorTestPeer::BeginScheduling(m_monitor); }
  void RunCycle(SchedulerCycle& cycle) { SystemMonitorTestPeer::RunCycle(m_monitor, cycle); }
  void UpdateThrottle(bool over, time_t now, int64_t elapsed) {
    SystemMonitorTestPeer::UpdateThrottle(m_monitor, over, now, elapsed);
  }
  // Texts (type 64) and throttle notices (type 4), in order.
  std::vector<std::string> Notices() const {
    std::vector<std::string> notices;
    for (const std::string& notice : port.posted) {
      if (notice.rfind("0x40 ", 0) == 0 || notice.rfind("0x4 ", 0) == 0) {
        notices.push_back(notice);
      }
    }
    return notices;
  }

  FakeMachine machine;
  RecordingPort port;

 private:
  wxInitializer m_wx;
  TempDir m_dir;
  SystemMonitor m_monitor;
};

const char kThrottlingOff[] = "<Korvo><Memory Throttling=\"0\" /></Korvo>";
const char kThrottlingOn[] = "<Korvo><Memory Throttling=\"1\" /></Korvo>";

TEST(SystemMonitor, DisabledThrottlingPublishesNoThrottleNoticeAndNeverAsksTheAllocator) {
  SteppedMonitor stepped(kThrottlingOff);
  stepped.machine.allocated = 100 * kGiB;
  SchedulerCycle cycle = stepped.BeginScheduling();
  EXPECT_EQ(stepped.port.initialReads, 1);
  EXPECT_EQ(stepped.port.posted,
            (std::vector<std::string>{
                "0x100 " + Logged("<?xml ?><Korvo Delta=\"0\"><Memory ID=\"-2147483648\" "
                                  "Throttling=\"0\" /></Korvo>")}));
  for (int second = 0; second < 3; ++second) {
    stepped.RunCycle(cycle);
    stepped.machine.now += 1;
  }
  EXPECT_TRUE(stepped.Notices().empty());
  EXPECT_FALSE(stepped.port.throttled);
  EXPECT_EQ(stepped.machine.allocatorQueries, 0);
}

// One step of the throttling decision and the notices it must produce.
struct ThrottleStep {
  bool over;
  time_t now;       // wall clock
  int64_t elapsed;  // monotonic clock
  std::vector<std::string> notices;
};

TEST(SystemMonitor, ThrottleStateMachine) {
  SteppedMonitor stepped(kThrottlingOff);
  const std::string low = Text("available system memory is low, throttling video");
  const std::string ok = Text("available system memory ok, not throttling video");
  std::vector<ThrottleStep> steps = {
      {false, 1000, 100, {}},
      {true, 1000, 100, {low, Throttle(1, 1000)}},  // throttling begins
      {true, 1030, 130, {}},                        // renewed, no notice
      {false, 1031, 131, {}},
      {false, 1089, 189, {}},                       // 59 s after the last check over the ceiling
      {false, 1090, 190, {ok, Throttle(0, 1030)}},  // 60 s: over, with the last over time
      {false, 2000, 1100, {}},
      {true, 5000, 4100, {low, Throttle(1, 5000)}},
      {false, 1400, 4101, {}},  // the wall clock set back an hour: the hold-off is unchanged
      {false, 1458, 4159, {}},
      {false, 1459, 4160, {ok, Throttle(0, 5000)}},
      {true, 9000, 4161, {low, Throttle(1, 9000)}},
      {false, 12600, 4162, {}},  // the wall clock set forward an hour: no early end
      {false, 12658, 4220, {}},
      {true, 12659, 4221, {}},  // over again: renewed
      {false, 12718, 4280, {}},
      {false, 12719, 4281, {ok, Throttle(0, 12659)}},
  };
  std::vector<std::string> expected;
  for (const ThrottleStep& step : steps) {
    stepped.UpdateThrottle(step.over, step.now, step.elapsed);
    EXPECT_EQ(stepped.port.throttled, step.over) << step.now;
    expected.insert(expected.end(), step.notices.begin(), step.notices.end());
    EXPECT_EQ(stepped.Notices(), expected) << "after the step at " << step.now;
  }
}

// The scheduler times the hold-off on the monotonic clock it is given: wall-clock steps of an
// hour either way neither end throttling early nor put its end off; stream events pass again at
// the first check under the ceiling all the same.
TEST(SystemMonitor, SchedulerTimesTheHoldOffOnTheMonotonicClock) {
  SteppedMonitor stepped(kThrottlingOn);
  FakeMachine& machine = stepped.machine;
  SchedulerCycle cycle = stepped.BeginScheduling();
  const time_t start = machine.now;
  stepped.RunCycle(cycle);
  ASSERT_EQ(machine.allocatorQueries, 1);

  machine.allocated = 4 * kGiB;  // over the 3 GiB ceiling
  machine.now += 1;
  stepped.RunCycle(cycle);
  EXPECT_TRUE(stepped.port.throttled);
  const time_t lastOver = start + 1;

  // Each change of the wall-clock second brings a check; the monotonic clock is set first.
  machine.allocated = 1 * kGiB;
  machine.elapsed += 1;
  machine.now += 3600;
  stepped.RunCycle(cycle);
  EXPECT_FALSE(stepped.port.throttled) << "stream events pass again at once";
  machine.elapsed += 58;  // 59 s after the check over the ceiling
  machine.now -= 7200;
  stepped.RunCycle(cycle);
  machine.now += 1;
  stepped.RunCycle(cycle);
  EXPECT_EQ(stepped.Notices().size(), 5u) << "no end of throttling before 60 s";
  machine.elapsed += 1;  // 60 s
  machine.now += 1;
  stepped.RunCycle(cycle);
  EXPECT_EQ(stepped.Notices(), (std::vector<std::string>{
                                   Throttle(0, start),
                                   Text("available system memory is low, throttling video"),
                                   Throttle(1, lastOver),
                                   Text("system time changed by 3600 seconds"),
                                   Text("system time changed by -7200 seconds"),
                                   Text("available system memory ok, not throttling video"),
                                   Throttle(0, lastOver),
                               }));
}

TEST(SystemMonitor, SchedulerReportsClockJumpsOfTwoSecondsOrMoreWithTheirSign) {
  SteppedMonitor stepped(kThrottlingOff);
  SchedulerCycle cycle = stepped.BeginScheduling();
  for (int step : {0, +1, -1, +2, -3600}) {
    stepped.machine.now += step;
    stepped.RunCycle(cycle);
  }
  EXPECT_EQ(stepped.Notices(), (std::vector<std::string>{
                                   Text("system time changed by 2 seconds"),
                                   Text("system time changed by -3600 seconds"),
                               }));
}

}  // namespace
