// Memory throttling for real: a plug-in allocates (without touching) more than the memory
// ceiling of this machine. The service announces throttling, refuses stream events while memory
// is over the ceiling, lets them pass at the first check after the memory is freed, and
// announces the end of throttling after its 60-second hold-off, which wall-clock steps do not
// change. Slow: about 65 s each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "monitor/machine.h"
#include "tests/support/child_process.h"
#include "tests/support/probe_log.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::seconds;
using namespace std::chrono_literals;

const char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// Sets the offset the preloaded library adds to the wall clock; atomically, so that a clock read
// never sees a half-written file.
void SetOffset(const std::string& path, const std::string& offset) {
  std::ofstream(path + ".new") << offset << "\n";
  std::filesystem::rename(path + ".new", path);
}

TEST(ThrottlingEndToEnd, AllocationOverTheCeilingThrottlesVideoUntilItIsFreed) {
  TempDir dir;
  std::string server = InstallServer(dir.path());
  std::string plugins = dir.Path("plugins");
  std::filesystem::create_directory(plugins);
  uint64_t ceiling = MemoryCeiling(MachineSources().machineMemory());
  uint64_t hogMb = (ceiling >> 20) + 512;
  InstallTestPlugin(plugins, "hog.so", "id 0x10 hogMs 3000 hogMb " + std::to_string(hogMb));
  InstallTestPlugin(plugins, "cam.so", "id 0x11 streamer 1");
  InstallTestPlugin(plugins, "rx.so", "id 0x12 acceptsWrite 1 mask2 0xFFFFFFFF mask6 0xFFFFFFFF");
  ProbeLog log(plugins + "/probe.log");

  ChildProcess service(ChildOptions(server, {server, "-d"}));
  ASSERT_TRUE(service.WaitForStdout("press any key", seconds(20))) << service.Stderr();
  ASSERT_TRUE(log.WaitForCount("hog.so", "hog-allocated", 1)) << log.Dump();
  EXPECT_EQ(log.Lines("hog.so", "hog-allocated")[0]["ok"], "1");

  auto noticeIndex = [&](const std::string& text) {
    std::vector<ProbeLine> lines = log.Lines("rx.so", "write");
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i]["text"].find(text) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  auto wait = [&](const std::string& text, int timeout) {
    return ProbeLog::WaitUntil([&] { return noticeIndex(text) >= 0; }, seconds(timeout));
  };
  ASSERT_TRUE(wait("memory_is_low,_throttling_video", 20)) << log.Dump();
  EXPECT_TRUE(wait("Throttling=\"1\"", 5)) << log.Dump();
  EXPECT_LT(noticeIndex("memory_is_low"), noticeIndex("Throttling=\"1\""));

  // Stream events are refused with 5 while over, and pass again once the memory is freed.
  ASSERT_TRUE(log.WaitFor(
      [](const ProbeLine& l) { return l.what == "stream" && l["result"] == "5"; }, seconds(20)))
      << log.Dump();
  ASSERT_TRUE(log.WaitForCount("hog.so", "hog-freed", 1, seconds(20)));
  ASSERT_TRUE(ProbeLog::WaitUntil(
      [&] {
        std::vector<ProbeLine> results = log.Lines("cam.so", "stream");
        return results.size() >= 2 && results.back()["result"] == "0" &&
               results[results.size() - 2]["result"] != "0";
      },
      seconds(10)))
      << log.Dump();

  // The end of throttling is announced after the hold-off.
  ASSERT_TRUE(wait("memory_ok,_not_throttling_video", 90)) << log.Dump();
  ASSERT_TRUE(wait("Throttling=\"0\"", 5)) << log.Dump();
  service.WriteStdin("\n");
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
}

// The hold-off runs on the monotonic clock (libfaketime leaves it real here and steps only the
// wall clock, as an administrator or NTP would): a step forward of an hour does not end
// throttling early, a step back of an hour does not put its end off by an hour, and the notice
// still carries the wall-clock time of the last check over the ceiling, from before the steps.
TEST(ThrottlingEndToEnd, HoldOffIsUnmovedByWallClockSteps) {
  if (!std::filesystem::exists(kFaketime)) {
    GTEST_SKIP() << kFaketime << " is missing: scripts/install-deps installs it";
  }
  TempDir dir;
  std::string server = InstallServer(dir.path());
  std::string plugins = dir.Path("plugins");
  std::filesystem::create_directory(plugins);
  uint64_t hogMb = (MemoryCeiling(MachineSources().machineMemory()) >> 20) + 512;
  InstallTestPlugin(plugins, "hog.so", "id 0x10 hogMs 2000 hogMb " + std::to_string(hogMb));
  InstallTestPlugin(plugins, "watch.so",
                    "id 0x12 acceptsWrite 1 mask2 0xFFFFFFFF mask6 0xFFFFFFFF");
  ProbeLog log(plugins + "/probe.log");
  std::string offset = dir.Path("offset");
  SetOffset(offset, "+0");
  // The texts of the notices that contain `text`, in the order they came.
  auto notices = [&](const std::string& text) {
    std::vector<std::string> found;
    for (const ProbeLine& line : log.Lines("watch.so", "write")) {
      if (line["text"].find(text) != std::string::npos) {
        found.push_back(line["text"]);
      }
    }
    return found;
  };
  auto time = [](const std::string& text) {
    size_t at = text.find("Time=\"");
    return at == std::string::npos ? -1L : std::stol(text.substr(at + 6));
  };

  ChildOptions options(server, {server, "-d"});
  options.extra_env = {std::string("LD_PRELOAD=") + kFaketime, "FAKETIME_TIMESTAMP_FILE=" + offset,
                       "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                       // The sanitizer runtime cannot come first when a library is preloaded.
                       "ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0"};
  ChildProcess service(options);
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return !notices("memory_is_low").empty(); }, 20s))
      << log.Dump();
  ASSERT_TRUE(log.WaitForCount("hog.so", "hog-freed", 1, 20s)) << log.Dump();

  SetOffset(offset, "+3600");
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(notices("memory_ok").empty()) << "a step forward must not end the hold-off\n"
                                            << log.Dump();

  SetOffset(offset, "-3600");
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return !notices("memory_ok").empty(); }, 90s))
      << "a step back must not put the end off by an hour\n"
      << log.Dump();
  // The first cycle's notice, the one that began throttling, the one that ended it.
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return notices("_Time=").size() >= 3; })) << log.Dump();
  std::vector<std::string> throttle = notices("_Time=");
  EXPECT_NE(throttle[1].find("Throttling=\"1\""), std::string::npos) << throttle[1];
  EXPECT_NE(throttle[2].find("Throttling=\"0\""), std::string::npos) << throttle[2];
  long begun = time(throttle[1]);
  long lastOver = time(throttle[2]);
  EXPECT_GE(lastOver, begun);
  EXPECT_LT(lastOver - begun, 60) << "the time of the last check over the ceiling, unstepped";
  service.WriteStdin("\n");
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
}

}  // namespace
