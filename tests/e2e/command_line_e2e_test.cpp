// The command line, through the real executable: how the service finds its directory wherever it
// is started from, --version and --help, and switches that are wrong or exclude each other.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::seconds;

std::string WorkingDirectoryOf(pid_t pid) {
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string();
}

std::string Canonical(const std::string& path) {
  return std::filesystem::canonical(path).string();
}

TEST(CommandLine, UnknownSwitchPrintsUsageAndFailsWithoutStarting) {
  TempDir dir;
  std::string path = InstallServer(dir.path());
  ChildProcess server(ChildOptions(path, {path, "--no-such-switch"}));
  server.CloseStdin();
  std::optional<ExitStatus> status = server.Wait(seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(server.Stderr().find("Usage:"), std::string::npos) << server.Stderr();
  EXPECT_NE(server.Stderr().find("-d, --debug"), std::string::npos) << server.Stderr();
  EXPECT_EQ(server.Stdout(), "");
}

// Wherever it is started from, the service works in its executable's directory.
TEST(CommandLine, BareNameIsFoundThroughPathAndItsDirectoryBecomesTheWorkingDirectory) {
  TempDir dir;
  // As a shell runs a bare name: the file found through PATH, with the bare name as argv[0].
  ChildOptions options(InstallServer(dir.path()), {"tiloserver", "-d"});
  options.cwd = "/";
  options.extra_env = {"PATH=/nonexistent:" + dir.path() + ":/usr/bin:/bin"};
  ChildProcess server(options);
  ASSERT_TRUE(server.WaitForStdout("press any key", seconds(20))) << server.Stderr();
  EXPECT_EQ(WorkingDirectoryOf(server.pid()), Canonical(dir.path()));
  server.WriteStdin("\n");
  EXPECT_EQ(server.Wait(seconds(20)), 0);
}

TEST(CommandLine, RelativePathWithDotPartsIsMadeAbsolute) {
  TempDir dir;
  std::filesystem::create_directories(dir.Path("bin"));
  std::filesystem::create_directories(dir.Path("work"));
  InstallServer(dir.Path("bin"));
  std::string relative = "./../work/../bin/tiloserver";
  ChildOptions options(relative, {relative, "-d"});
  options.cwd = dir.Path("work");
  ChildProcess server(options);
  ASSERT_TRUE(server.WaitForStdout("press any key", seconds(20))) << server.Stderr();
  EXPECT_EQ(WorkingDirectoryOf(server.pid()), Canonical(dir.Path("bin")));
  server.WriteStdin("\n");
  EXPECT_EQ(server.Wait(seconds(20)), 0);
}

TEST(CommandLine, TwoInstancesBothRun) {
  TempDir dir;
  std::string path = InstallServer(dir.path());
  ChildProcess first(ChildOptions(path, {path, "-d"}));
  ChildProcess second(ChildOptions(path, {path, "-d"}));
  ASSERT_TRUE(first.WaitForStdout("press any key", seconds(20))) << first.Stderr();
  ASSERT_TRUE(second.WaitForStdout("press any key", seconds(20))) << second.Stderr();
  first.WriteStdin("\n");
  second.WriteStdin("\n");
  EXPECT_EQ(first.Wait(seconds(20)), 0);
  EXPECT_EQ(second.Wait(seconds(20)), 0);
}

// --version answers on standard output with status 0 and starts nothing; the help begins with the
// same line and keeps its stream and status; a switch that makes no sense with another is a bad
// command line.
TEST(CommandLine, VersionHelpAndBadCombinations) {
  TempDir dir;
  std::string server = InstallServer(dir.path());
  auto run = [&](const std::vector<std::string>& switches, std::string* out, std::string* err) {
    std::vector<std::string> argv = {server};
    argv.insert(argv.end(), switches.begin(), switches.end());
    ChildProcess process(ChildOptions(server, argv));
    process.CloseStdin();
    std::optional<ExitStatus> status = process.Wait(seconds(20));
    *out = process.Stdout();
    *err = process.Stderr();
    return status.value_or(-1000);
  };

  std::string version, err;
  ASSERT_EQ(run({"--version"}, &version, &err), 0);
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(tiloserver \d+\.\d+\.\d+\n)"))) << version;
  EXPECT_EQ(err, "");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("core.xml"))) << "--version started the core";

  struct Case {
    std::vector<std::string> switches;
    const char* inError;
  };
  for (const Case& c : {Case{{"--help"}, "-f, --foreground"}, Case{{"-h"}, "--version"},
                        Case{{"-d", "-f"}, "Error: -d and -f exclude each other\n"},
                        Case{{"--syslog"}, "Error: --syslog goes with -f only"},
                        Case{{"-d", "--syslog"}, "Error: --syslog goes with -f only"}}) {
    std::string out;
    EXPECT_EQ(run(c.switches, &out, &err), 255) << c.switches[0];
    EXPECT_EQ(out, "") << c.switches[0];
    EXPECT_NE(err.find(version + "Usage: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.inError), std::string::npos) << err;
  }
}

}  // namespace
