// The stop through the real service, in console and in foreground mode: a plug-in thread posts
// without pause through every stop, and its receiver is closed before it. Each post answered 0
// reaches the receiver, each later one is refused, and the stop's last line says that nothing
// accepted was freed undelivered.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/probe_log.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::seconds;

class StopEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(StopEndToEnd, EveryPostAnsweredZeroIsDelivered) {
  const std::string mode = GetParam();
  for (int stop = 0; stop < 10; ++stop) {
    SCOPED_TRACE("stop " + std::to_string(stop));
    TempDir dir;
    const std::string server = InstallServer(dir.path());
    const std::string plugins = dir.Path("plugins");
    std::filesystem::create_directory(plugins);
    InstallTestPlugin(plugins, "poster.so", "id 0x50\nposter 1\nposterNoPause 1\n");
    // The higher close word closes the receiver first.
    InstallTestPlugin(plugins, "rx.so",
                      "id 0x60\nacceptsWrite 1\nmask1 0xFFFFFFFF\nmask5 0xFF\ncountWrites 1\n");
    ProbeLog log(plugins + "/probe.log");
    ChildProcess service(ChildOptions(server, {server, mode}));
    if (mode == "-d") {
      ASSERT_TRUE(service.WaitForStdout("press any key", seconds(20))) << service.Stderr();
      service.WriteStdin("x");
    } else {
      service.CloseStdin();
      ASSERT_TRUE(service.WaitForStderr("Successfully started", seconds(20))) << service.Stderr();
      ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
    }
    ASSERT_EQ(service.Wait(seconds(60)), 0) << service.Stderr();
    SCOPED_TRACE(log.Dump());
    ProbeLine posted = log.Lines("poster.so", "poster-end").at(0);
    EXPECT_EQ(log.Lines("rx.so", "write-count").at(0).Number("n"), posted.Number("accepted"))
        << "every post answered 0 is delivered, before the receiver's Close";
    EXPECT_EQ(log.Lines("rx.so", "write-count-late").at(0).Number("n"), 0);
    EXPECT_GT(posted.Number("refused"), 0) << "the posts after delivery ended are refused";
    EXPECT_NE(service.Stderr().find("; accepted events freed undelivered: 0\n"), std::string::npos)
        << service.Stderr();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StopEndToEnd, ::testing::Values("-d", "-f"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "-d" ? "Console" : "Foreground";
                         });

}  // namespace
