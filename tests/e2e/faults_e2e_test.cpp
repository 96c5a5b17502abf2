// A plug-in runs inside the service's process, unprotected: when one crashes, the service dies
// with it. This test pins that down, so that nobody mistakes it for a promise of isolation.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/probe_log.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(FaultsEndToEnd, PluginCrashingInOpenTakesTheServiceDown) {
  TempDir dir;
  std::string server = InstallServer(dir.path());
  std::string plugins = dir.Path("plugins");
  std::filesystem::create_directory(plugins);
  InstallTestPlugin(plugins, "fine.so", "id 0x10");
  InstallTestPlugin(plugins, "crash.so", "id 0x11 openCrash 1");
  ProbeLog log(plugins + "/probe.log");

  // Sanitizer runtimes would catch the signal and exit with their own status: let it kill.
  ChildOptions options(server, {server, "-d"});
  options.extra_env = {"ASAN_OPTIONS=handle_segv=0", "TSAN_OPTIONS=handle_segv=0"};
  ChildProcess service(options);
  EXPECT_EQ(service.Wait(std::chrono::seconds(30)), -SIGSEGV) << service.Stderr();
  EXPECT_EQ(log.Lines("crash.so", "open").size(), 1u) << log.Dump();
  EXPECT_TRUE(log.Lines("", "close").empty()) << "nothing runs after the crash";
}

}  // namespace
