// A plug-in's lines in the modes that log to standard error (console, foreground): tagged, at once
// (also from the plug-in's own thread, while the main thread waits), with its own settings.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::seconds;

struct Mode {
  const char* name;
  std::vector<std::string> switches;
  bool stopBySignal;  // else by a key on standard input
};

void PrintTo(const Mode& mode, std::ostream* out) {
  *out << mode.name;
}

class HostApiModes : public ::testing::TestWithParam<Mode> {};

TEST_P(HostApiModes, PluginLinesComeOutTaggedWhileTheServiceRuns) {
  TempDir dir;
  std::string server = InstallServer(dir.path());
  std::filesystem::create_directory(dir.Path("plugins"));
  InstallTestPlugin(dir.Path("plugins"), "logger.so", "", "host_user");
  const std::string settings = dir.Path("plugins/logger.conf");
  std::ofstream(settings) << "greeting = from standard error\n";
  std::vector<std::string> argv{server};
  argv.insert(argv.end(), GetParam().switches.begin(), GetParam().switches.end());
  ChildProcess service(ChildOptions(server, argv));

  ASSERT_TRUE(service.WaitForStderr("plugin logger.so was built with SDK 1.2", seconds(20)))
      << service.Stderr();
  EXPECT_TRUE(
      service.WaitForStderr("plugin logger.so ID ?: load: greeting=from standard error "
                            "path=" +
                                std::filesystem::canonical(settings).string() + "\n",
                            seconds(20)))
      << service.Stderr();
  EXPECT_TRUE(
      service.WaitForStderr("Error: plugin logger.so 0x00031000: open: 100% sure\n", seconds(20)))
      << service.Stderr();
  // Before the stop: a line from a plug-in thread is not held back until the main thread acts.
  EXPECT_TRUE(service.WaitForStderr(": from its own thread still the same line\n", seconds(20)))
      << service.Stderr();
  if (GetParam().stopBySignal) {
    ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  } else {
    service.WriteStdin("x");
  }
  EXPECT_EQ(service.Wait(seconds(20)), 0);
  EXPECT_NE(service.Stderr().find("plugin logger.so 0x00031000: unload\n"), std::string::npos)
      << service.Stderr();
  // Debug lines only with --verbose.
  EXPECT_EQ(service.Stderr().find("debug detail"), std::string::npos) << service.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Modes, HostApiModes,
                         ::testing::Values(Mode{"Console", {"-d"}, false},
                                           Mode{"Foreground", {"-f"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
