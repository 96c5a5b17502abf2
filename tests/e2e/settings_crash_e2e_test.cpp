// The service killed (SIGKILL) at random moments of its start, while it rewrites core.xml in
// normal form: afterwards the file holds either what was there before or the complete new
// content, never a truncated or empty file that would read as a different setting.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/probe_log.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kOld[] = "<Korvo><Memory Throttling=\"0\" /></Korvo>";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SettingsCrashEndToEnd, KilledDuringStartLeavesOldOrNewFile) {
  TempDir dir;
  std::string server = InstallServer(dir.path());
  std::filesystem::create_directory(dir.Path("plugins"));
  std::string path = dir.Path("core.xml");

  // One undisturbed start: the new content, and how long the service takes to write it.
  std::ofstream(path, std::ios::trunc) << kOld;
  Clock::time_point started = Clock::now();
  std::string fresh;
  {
    ChildProcess service(ChildOptions(server, {server, "-d"}));
    ASSERT_TRUE(ProbeLog::WaitUntil([&] { return ReadFile(path) != kOld; }, 20s));
    fresh = ReadFile(path);
    service.WriteStdin("\n");
    ASSERT_EQ(service.Wait(20s), 0) << service.Stderr();
  }
  auto rewrite = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  ASSERT_NE(fresh.find("Throttling=\"0\""), std::string::npos) << fresh;

  // Kill moments spread over twice the time the rewrite took, so that some land before it,
  // some during and some after.
  std::mt19937 random(2024);
  int starts = 0, old = 0, renewed = 0;
  for (; starts < 40; ++starts) {
    std::ofstream(path, std::ios::trunc) << kOld;
    ChildProcess service(ChildOptions(server, {server, "-d"}));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (2 * rewrite.count() + 1)));
    kill(service.pid(), SIGKILL);
    ASSERT_EQ(service.Wait(20s), -SIGKILL);
    std::string content = ReadFile(path);
    ASSERT_TRUE(content == kOld || content == fresh) << "start " << starts << " left:\n" << content;
    (content == kOld ? old : renewed) += 1;
  }
  printf("%d kills: %d left the old file, %d the new one\n", starts, old, renewed);
}

}  // namespace
