// The service in the foreground (-d/--debug), driven through the real executable with its
// standard input on a pipe.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "tests/support/child_process.h"
#include "tests/support/library_log.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char kConsoleTranscript[] =
    "starting the core...\n"
    "\npress any key to stop the core\n\n"
    "\nstopping the core...\n\n";

class ConsoleMode : public ::testing::TestWithParam<const char*> {
 protected:
  TempDir m_dir;
  std::string m_server = InstallServer(m_dir.path());
};

TEST_P(ConsoleMode, EndOfInputStopsAtOnceWithTheThreeTexts) {
  ChildProcess server(ChildOptions(m_server, {m_server, GetParam()}));
  server.CloseStdin();
  EXPECT_EQ(server.Wait(seconds(20)), 0);
  EXPECT_EQ(server.Stdout(), kConsoleTranscript);
}

TEST_P(ConsoleMode, WaitsForAKeyThenStops) {
  ChildProcess server(ChildOptions(m_server, {m_server, GetParam()}));
  ASSERT_TRUE(server.WaitForStdout("press any key", seconds(20))) << server.Stderr();
  EXPECT_EQ(server.Wait(milliseconds(300)), std::nullopt) << "must wait for a key";
  server.WriteStdin("x");
  EXPECT_EQ(server.Wait(seconds(20)), 0);
  EXPECT_EQ(server.Stdout(), kConsoleTranscript);
}

INSTANTIATE_TEST_SUITE_P(Switch, ConsoleMode, ::testing::Values("-d", "--debug"));

// A write to a socket or pipe whose reader has gone (SIGPIPE) does not end the service: it still
// stops on its key, through the whole stop sequence.
TEST(ConsoleMode, BrokenPipeSignalDoesNotEndTheService) {
  TempDir dir;
  std::string path = InstallServer(dir.path());
  ChildProcess server(ChildOptions(path, {path, "-d"}));
  ASSERT_TRUE(server.WaitForStdout("press any key", seconds(20))) << server.Stderr();
  ASSERT_EQ(kill(server.pid(), SIGPIPE), 0);
  server.WriteStdin("x");
  EXPECT_EQ(server.Wait(seconds(20)), 0);
  EXPECT_EQ(server.Stdout(), kConsoleTranscript);
}

// Console mode keeps the library's standard error target: each line is what a bare wxLogStderr
// prints for the same record ("HH:MM:SS: Error: ...", no level word for a message), which scripts
// read.
TEST(ConsoleMode, LogLinesAreThoseOfTheLibrarysOwnTarget) {
  TempDir dir;
  std::string path = InstallServer(dir.path());
  std::string plugins = dir.Path("plugins");
  std::filesystem::create_directory(plugins);
  InstallTestPlugin(plugins, "bad.so", "id 8 loadError 5");
  InstallTestPlugin(plugins, "shared.so", "id 9");
  std::filesystem::permissions(plugins + "/shared.so", std::filesystem::perms(0775));
  ChildProcess server(ChildOptions(path, {path, "-d"}));
  server.CloseStdin();
  ASSERT_EQ(server.Wait(seconds(20)), 0) << server.Stderr();

  struct Record {
    wxLogLevel level;
    std::string text;
  };
  for (const Record& record : {
           Record{wxLOG_Error, "plugin bad.so load returned 0 error 5"},
           Record{wxLOG_Warning, "plugin file " + plugins + "/shared.so is writable by its group"},
           Record{wxLOG_Message, "1 plug-in loaded, 1 opened"},
       }) {
    std::string line = LibraryLogLinePattern(record.level, record.text);
    EXPECT_TRUE(std::regex_search(server.Stderr(), std::regex("(^|\n)" + line + "\n")))
        << line << "\nin:\n"
        << server.Stderr();
  }
}

}  // namespace
