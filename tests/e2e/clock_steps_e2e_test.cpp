// The wall clock stepped by an hour back and forth under the running service (libfaketime, its
// offset read from a file on every clock read): each step is reported to the plug-ins within a
// second, the scheduler's 100 ms cycles go on, and a stop still ends the service at once.
//
// libfaketime by default shifts CLOCK_MONOTONIC as well, which a real clock step never does. The
// service measures its timed waits on the monotonic clock precisely so that a wall-clock step
// cannot stretch or cut them; FAKETIME_DONT_FAKE_MONOTONIC=1 keeps that clock real, so the test
// steps only what an administrator or NTP would step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "monitor/machine.h"
#include "tests/support/child_process.h"
#include "tests/support/probe_log.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// Sets the offset the preloaded library adds to the wall clock; atomically, so that a clock read
// never sees a half-written file.
void SetOffset(const std::string& path, const std::string& offset) {
  std::ofstream(path + ".new") << offset << "\n";
  std::filesystem::rename(path + ".new", path);
}

// The steps reported to the watching plug-in so far, in seconds.
std::vector<int> ReportedSteps(const ProbeLog& log) {
  static const std::regex kNotice("system_time_changed_by_(-?[0-9]+)_seconds");
  std::vector<int> steps;
  for (const ProbeLine& line : log.Lines("watch.so", "write")) {
    std::smatch match;
    if (std::regex_match(line["text"], match, kNotice)) {
      EXPECT_EQ(line["class"], "0x1000002");
      EXPECT_EQ(line["type"], "0x40");
      steps.push_back(std::stoi(match[1]));
    }
  }
  return steps;
}

TEST(ClockStepsEndToEnd, HourStepsAreReportedAndStopAnswersAtOnce) {
  if (!std::filesystem::exists(kFaketime)) {
    GTEST_SKIP() << kFaketime << " is missing: scripts/install-deps installs it";
  }
  TempDir dir;
  std::string server = InstallServer(dir.path());
  std::string plugins = dir.Path("plugins");
  std::filesystem::create_directory(plugins);
  InstallTestPlugin(plugins, "watch.so", "id 0x10 acceptsWrite 1 mask6 0xFFFFFFFF");
  ProbeLog log(plugins + "/probe.log");
  std::string offset = dir.Path("offset");
  SetOffset(offset, "+0");

  ChildOptions options(server, {server, "-d"});
  options.extra_env = {std::string("LD_PRELOAD=") + kFaketime, "FAKETIME_TIMESTAMP_FILE=" + offset,
                       "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                       // The sanitizer runtime cannot come first when a library is preloaded.
                       "ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0"};
  ChildProcess service(options);
  ASSERT_TRUE(service.WaitForStdout("press any key", 20s)) << service.Stderr();
  ASSERT_TRUE(log.WaitForCount("watch.so", "open", 1)) << log.Dump();

  // Seconds passing one by one are no step.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(ReportedSteps(log).empty()) << log.Dump();

  struct Step {
    const char* offset;
    int seconds;
  } steps[] = {{"-3600", -3600}, {"+0", 3600}};
  for (const Step& step : steps) {
    size_t before = ReportedSteps(log).size();
    Clock::time_point stepped = Clock::now();
    SetOffset(offset, step.offset);
    // A second, and half a second more for a loaded machine and the log's polling.
    ASSERT_TRUE(ProbeLog::WaitUntil([&] { return ReportedSteps(log).size() > before; }, 1500ms))
        << "step " << step.seconds << " not reported after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stepped).count()
        << " ms\n"
        << log.Dump();
    // Whole seconds before and after the step: a step of an hour reads as 3600 +/- 1.
    EXPECT_NEAR(ReportedSteps(log).back(), step.seconds, 1);
  }
  // The cycles went on through both steps (the second was seen at all), and nothing more is
  // reported while the clock runs evenly again.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(ReportedSteps(log).size(), 2u) << log.Dump();

  Clock::time_point asked = Clock::now();
  service.WriteStdin("\n");
  ASSERT_EQ(service.Wait(5s), 0) << service.Stderr();
  EXPECT_LT(Clock::now() - asked, 2s) << "a stop is not held up by the steps";
}

}  // namespace
