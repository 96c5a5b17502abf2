// The service under a supervisor (-f/--foreground), driven through the real executable: the stop
// signals run the whole stop sequence, standard input is ignored, a service manager hears of the
// start and the stop on its notification socket, and the log on standard error says what was
// loaded and opened. Also the command line that tells the version.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/support/child_process.h"
#include "tests/support/probe_log.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char kStarted[] = "Successfully started";

// A service manager's end of the readiness protocol: a datagram socket bound to a path that the
// service finds in NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : m_path(path) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot bind a datagram socket at " << path;
    }
  }
  ~NotifySocket() { close(m_fd); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return m_path; }

  // The next datagram; empty when none came within `timeout`.
  std::string Receive(milliseconds timeout) {
    pollfd ready{m_fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
      return "";
    }
    char buffer[4096];
    ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string m_path;
  int m_fd = -1;
};

// An installation with one probe plug-in that records its Open, Close and Unload.
class ForegroundTest : public ::testing::Test {
 protected:
  ForegroundTest() {
    std::filesystem::create_directory(m_plugins);
    InstallTestPlugin(m_plugins, "a.so", "id 0x20");
  }

  ChildOptions Options(const std::vector<std::string>& switches,
                       const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {m_server};
    argv.insert(argv.end(), switches.begin(), switches.end());
    ChildOptions options(m_server, argv);
    options.cwd = "/";
    options.extra_env = env;
    return options;
  }

  bool StoppedCleanly() {
    return m_log.Lines("a.so", "close").size() == 1 && m_log.Lines("a.so", "unload").size() == 1;
  }

  TempDir m_dir;
  std::string m_server = InstallServer(m_dir.path());
  std::string m_plugins = m_dir.Path("plugins");
  ProbeLog m_log{m_plugins + "/probe.log"};
};

struct StopCase {
  const char* name;
  const char* option;
  int signal;
};

class ForegroundStopTest : public ForegroundTest, public ::testing::WithParamInterface<StopCase> {};

// The process started is the service (no fork): it runs until the signal, then closes and unloads
// every plug-in and exits with 0. Nothing goes to standard output, and nothing of debug level is
// logged without --verbose.
TEST_P(ForegroundStopTest, SignalRunsTheWholeStopSequence) {
  ChildProcess service(Options({GetParam().option}));
  service.CloseStdin();
  ASSERT_TRUE(service.WaitForStderr(kStarted, seconds(20))) << service.Stderr();
  EXPECT_TRUE(m_log.Lines("a.so", "close").empty());

  ASSERT_EQ(kill(service.pid(), GetParam().signal), 0);
  ASSERT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
  EXPECT_TRUE(StoppedCleanly()) << m_log.Dump();
  std::string log = service.Stderr();
  size_t received =
      log.find("Received signal " + std::to_string(GetParam().signal) + ", Exiting...");
  ASSERT_NE(received, std::string::npos) << log;
  EXPECT_NE(log.find("Done", received), std::string::npos) << log;
  EXPECT_EQ(log.find("Debug:"), std::string::npos) << log;
  EXPECT_EQ(service.Stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ForegroundStopTest,
                         ::testing::Values(StopCase{"Term", "-f", SIGTERM},
                                           StopCase{"Int", "--foreground", SIGINT},
                                           StopCase{"Quit", "-f", SIGQUIT}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

// A supervisor may leave standard input at its end, or connected to anything: neither a key nor
// the end of input stops the service. (Waiting a bounded time is the only way to see that
// something did not happen.)
TEST_F(ForegroundTest, StandardInputIsIgnored) {
  ChildProcess service(Options({"-f"}));
  ASSERT_TRUE(service.WaitForStderr(kStarted, seconds(20))) << service.Stderr();
  service.WriteStdin("x\n");
  service.CloseStdin();
  EXPECT_EQ(service.Wait(milliseconds(500)), std::nullopt) << service.Stderr();
  EXPECT_TRUE(m_log.Lines("a.so", "close").empty()) << m_log.Dump();

  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
  EXPECT_TRUE(StoppedCleanly()) << m_log.Dump();
}

// SIGHUP and its kind neither stop the service nor end it without its stop sequence.
TEST_F(ForegroundTest, OtherSignalsAreLoggedAndIgnored) {
  ChildProcess service(Options({"-f"}));
  ASSERT_TRUE(service.WaitForStderr(kStarted, seconds(20))) << service.Stderr();
  kill(service.pid(), SIGHUP);
  ASSERT_TRUE(service.WaitForStderr("Received signal 1 but did nothing with it.", seconds(20)))
      << service.Stderr();
  EXPECT_EQ(service.Wait(milliseconds(0)), std::nullopt);

  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
  EXPECT_TRUE(StoppedCleanly()) << m_log.Dump();
}

// The manager hears READY=1 only once every plug-in is open, and STOPPING=1 when the stop begins.
TEST_F(ForegroundTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  NotifySocket manager(m_dir.Path("notify"));
  ChildProcess service(Options({"-f"}, {"NOTIFY_SOCKET=" + manager.path()}));
  service.CloseStdin();
  std::string ready = manager.Receive(seconds(20));
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready << service.Stderr();
  EXPECT_EQ(m_log.Lines("a.so", "open").size(), 1u) << "ready before the plug-ins were open";

  kill(service.pid(), SIGTERM);
  std::string stopping = manager.Receive(seconds(20));
  EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping << service.Stderr();
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
  EXPECT_TRUE(StoppedCleanly()) << m_log.Dump();
  EXPECT_EQ(manager.Receive(milliseconds(0)), "") << "nothing after STOPPING=1";
}

// At info level, each plug-in's Open with its code and time (a warning for a failed one, which
// stays loaded), then the summary before the start is reported; with --verbose every notice the
// core publishes is logged at debug level.
TEST_F(ForegroundTest, LogSaysWhatWasOpenedAndSummarisesTheStart) {
  InstallTestPlugin(m_plugins, "b.so", "id 0x21 openReturn 5");
  InstallTestPlugin(m_plugins, "c.so", "id 0x22", "probe_load_only");
  ChildProcess service(Options({"-f", "--verbose"}));
  service.CloseStdin();
  ASSERT_TRUE(service.WaitForStderr(kStarted, seconds(20))) << service.Stderr();
  ASSERT_TRUE(
      service.WaitForStderr("Debug: notice type 256 class 0x01000010 to the plug-ins: "
                            "<?xml ?><Korvo Delta=\"0\"><Memory ",
                            seconds(20)))
      << service.Stderr();
  kill(service.pid(), SIGTERM);
  ASSERT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();

  std::string log = service.Stderr();
  // Every line begins with the date, the time to the millisecond and the level.
  const std::string stamp = R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
  for (const std::string& line : {
           stamp + R"(Info: plugin a\.so opened with code 0 in -?\d+ ms\n)",
           stamp + R"(Warning: plugin b\.so opened with code 5 in -?\d+ ms; it stays loaded\n)",
           stamp + R"(Info: plugin c\.so opened: it has no Open entry\n)",
           stamp + R"(Debug: notice type 256 class 0x01000010 to the plug-ins: <\?xml \?>)"
                   R"(<Korvo Delta="0"><Modules><Module Name="Core".*Filename="b\.so" Opened="1" )"
                   R"(OpenCode="5")",
           stamp + R"(Info: 3 plug-ins loaded, 2 opened\n)",
           // At the stop, each plug-in's Close and Unload with its code and time.
           stamp + R"(Info: plugin a\.so closed with code 7 in -?\d+ ms\n)",
           stamp + R"(Info: plugin c\.so closed: it has no Close entry\n)",
           stamp + R"(Info: plugin b\.so unloaded with code 0 in -?\d+ ms\n)",
           stamp + R"(Info: plugin c\.so unloaded: it has no Unload entry\n)",
       }) {
    EXPECT_TRUE(std::regex_search(log, std::regex(line))) << line << "\nin:\n" << log;
  }
  EXPECT_LT(log.find("3 plug-ins loaded"), log.find(kStarted)) << log;
}

// --version answers on standard output with status 0 and starts nothing; the help begins with the
// same line and keeps its stream and status; a switch that makes no sense with another is a bad
// command line.
TEST(ForegroundCommandLine, VersionHelpAndBadCombinations) {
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
