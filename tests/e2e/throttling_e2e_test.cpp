// Memory throttling for real: a plug-in allocates (without touching) more than the memory
// ceiling of this machine. The service announces throttling, refuses stream events while memory
// is over the ceiling, lets them pass at the first check after the memory is freed, and
// announces the end of throttling after its 60-second hold-off. Slow: about 65 s.
#include <gtest/gtest.h>

#include <filesystem>

#include "monitor/machine.h"
#include "tests/support/child_process.h"
#include "tests/support/probe_log.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::seconds;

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

}  // namespace
