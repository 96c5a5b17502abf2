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

struct Lingering {
  const char* name;
  const char* plugin;  // the test plug-in's build
  Mode mode;
};

void PrintTo(const Lingering& c, std::ostream* out) {
  *out << c.name;
}

class HostApiLingeringPlugin : public ::testing::TestWithParam<Lingering> {};

// A library the dynamic loader keeps after its Unload runs its static destructors at the exit,
// after the service's log is gone: the host functions still answer (untagged, to standard error,
// no settings) and the service exits with 0.
TEST_P(HostApiLingeringPlugin, HostFunctionsCalledFromAStaticDestructorAtExitAreSafe) {
  TempDir dir;
  std::string server = InstallServer(dir.path());
  std::filesystem::create_directory(dir.Path("plugins"));
  InstallTestPlugin(dir.Path("plugins"), "lingering.so", "", GetParam().plugin);
  std::ofstream(dir.Path("plugins/lingering.conf")) << "greeting = hello\n";
  const Mode& mode = GetParam().mode;
  std::vector<std::string> argv{server};
  argv.insert(argv.end(), mode.switches.begin(), mode.switches.end());
  ChildProcess service(ChildOptions(server, argv));
  ASSERT_TRUE(service.WaitForStderr("plugin lingering.so ID ?: loaded\n", seconds(20)))
      << service.Stderr();
  ASSERT_TRUE(service.WaitForStderr("1 plug-in loaded", seconds(20))) << service.Stderr();
  if (mode.stopBySignal) {
    ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  } else {
    service.WriteStdin("x");
  }
  EXPECT_EQ(service.Wait(seconds(20)), 0) << service.Stderr();
  // The last line of all, after the service ended its own work ("Done" in the foreground mode),
  // written as it is: wx's log, which would stamp it with the time, is gone (using it then is
  // undefined: it crashed the service with SIGSEGV in wxLog::GetComponentLevel).
  const std::string farewell =
      "\ntilo_log outside any loaded plug-in: farewell from a static destructor: path (none) "
      "greeting (none)\n";
  const std::string err = service.Stderr();
  ASSERT_GE(err.size(), farewell.size()) << err;
  EXPECT_EQ(err.substr(err.size() - farewell.size()), farewell) << err;
  if (mode.stopBySignal) {
    EXPECT_NE(err.find("Done\n"), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exit, HostApiLingeringPlugin,
    ::testing::Values(Lingering{"NodeleteConsole", "lingering_nodelete", {"", {"-d"}, false}},
                      Lingering{"NodeleteForeground", "lingering_nodelete", {"", {"-f"}, true}},
                      Lingering{"UniqueSymbolConsole", "lingering_unique", {"", {"-d"}, false}},
                      Lingering{"UniqueSymbolForeground", "lingering_unique", {"", {"-f"}, true}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
