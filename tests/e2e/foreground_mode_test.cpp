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
#include <fstream>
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
  kill(service.pid(), SIGUSR1);
  ASSERT_TRUE(service.WaitForStderr("Received signal 10 but did nothing with it.", seconds(20)))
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

// With a watchdog asked for (WATCHDOG_USEC), the manager gets keep-alive pings while the service
// moves on. A plug-in's Write that does not return is the plug-in's problem: an error line names
// it, and the pings go on all the while, so the manager does not kill every other plug-in with
// it. An operator who wants the restart sets TILOSERVER_WATCHDOG_STUCK_PLUGIN=restart: then the
// pings stop until the Write returns.
class ForegroundWatchdogTest : public ForegroundTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForegroundWatchdogTest, ASlowWriteIsReportedAndStopsThePingsOnlyWhenAskedTo) {
  const bool restart = GetParam();
  InstallTestPlugin(m_plugins, "poster.so", "id 0x50\nposter 1\n");
  InstallTestPlugin(m_plugins, "held.so", "id 0x60\nacceptsWrite 1\nmask1 1\nwriteHeld 1\n");
  const std::string hold = m_plugins + "/held.so.hold";
  NotifySocket manager(m_dir.Path("notify"));
  std::vector<std::string> environment = {"NOTIFY_SOCKET=" + manager.path(),
                                          "WATCHDOG_USEC=400000"};
  if (restart) {
    environment.push_back("TILOSERVER_WATCHDOG_STUCK_PLUGIN=restart");
  }
  ChildProcess service(Options({"-f"}, environment));
  service.CloseStdin();
  auto nextPing = [&](milliseconds timeout) {
    for (std::string message;;) {
      message = manager.Receive(timeout);
      if (message.empty() || message == "WATCHDOG=1") {
        return message;
      }
    }
  };
  for (int ping = 0; ping < 3; ++ping) {
    ASSERT_EQ(nextPing(seconds(20)), "WATCHDOG=1") << "ping " << ping << service.Stderr();
  }

  std::ofstream(hold).put('\n');
  ASSERT_TRUE(
      service.WaitForStderr("Error: watchdog: the delivery thread has been in the Write of "
                            "plugin held.so since ",
                            seconds(20)))
      << service.Stderr();
  while (!manager.Receive(milliseconds(0)).empty()) {
  }  // pings sent before the Write was found slow
  if (restart) {
    EXPECT_EQ(nextPing(milliseconds(1000)), "") << "no ping while the Write is stuck";
  } else {
    // Pings every 100 ms: ten in a row while the Write is still held (the hold file is only
    // removed below).
    for (int ping = 0; ping < 10; ++ping) {
      ASSERT_EQ(nextPing(seconds(2)), "WATCHDOG=1")
          << "ping " << ping << " while the Write is held" << service.Stderr();
    }
    EXPECT_NE(service.Stderr().find("the plug-in shows degraded until it returns, and the "
                                    "keep-alive pings go on"),
              std::string::npos)
        << service.Stderr();
  }

  std::filesystem::remove(hold);
  EXPECT_EQ(nextPing(seconds(20)), "WATCHDOG=1") << service.Stderr();
  EXPECT_TRUE(service.WaitForStderr(
      restart ? "keep-alive pings resume" : "watchdog: plugin held.so returned from its slow call",
      seconds(20)))
      << service.Stderr();
  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
}

INSTANTIATE_TEST_SUITE_P(ReportOrRestart, ForegroundWatchdogTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "RestartAskedFor" : "Reported";
                         });

struct UnreadNotifySocket {
  const char* name;
  // Makes NOTIFY_SOCKET's value in `dir`; what it creates stays open in `keep` for the test.
  std::string (*make)(const std::string& dir, std::vector<int>* keep);
};

void PrintTo(const UnreadNotifySocket& c, std::ostream* out) {
  *out << c.name;
}

// A datagram socket bound and never read, its queue filled up to the last message it takes.
std::string FullSocket(const std::string& dir, std::vector<int>* keep) {
  std::string path = dir + "/full";
  int reader = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int writer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(bind(reader, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int sent = 0;
  while (send(writer, "X=1", 3, MSG_DONTWAIT) == 3) {
    ++sent;
  }
  EXPECT_GT(sent, 0);
  keep->push_back(reader);
  keep->push_back(writer);
  return path;
}

class ForegroundNotifyTest : public ForegroundTest,
                             public ::testing::WithParamInterface<UnreadNotifySocket> {
 protected:
  ~ForegroundNotifyTest() override {
    for (int fd : m_keep) {
      close(fd);
    }
  }
  std::vector<int> m_keep;
};

// A manager's socket that takes nothing never holds the service up: it starts, a stop signal
// still runs the whole stop sequence, and the one warning says the manager was not told.
TEST_P(ForegroundNotifyTest, ManagerThatTakesNothingNeverHoldsTheServiceUp) {
  std::string address = GetParam().make(m_dir.path(), &m_keep);
  ChildProcess service(Options({"-f"}, {"NOTIFY_SOCKET=" + address}));
  service.CloseStdin();
  ASSERT_TRUE(service.WaitForStderr(kStarted, seconds(20))) << service.Stderr();
  ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  ASSERT_EQ(service.Wait(seconds(30)), 0) << "the stop signal was not taken\n" << service.Stderr();
  EXPECT_TRUE(StoppedCleanly()) << m_log.Dump();
  std::string log = service.Stderr();
  const std::string warning =
      "Warning: service manager at NOTIFY_SOCKET=" + address + " did not take \"READY=1\"";
  size_t first = log.find(warning);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("NOTIFY_SOCKET", first + warning.size()), std::string::npos)
      << "logged more than once:\n"
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    Managers, ForegroundNotifyTest,
    ::testing::Values(UnreadNotifySocket{"FullQueueNobodyReads", FullSocket},
                      UnreadNotifySocket{
                          "NoSuchSocket",
                          [](const std::string& dir, std::vector<int>*) { return dir + "/none"; }},
                      UnreadNotifySocket{"RegularFile",
                                         [](const std::string& dir, std::vector<int>*) {
                                           std::ofstream(dir + "/file") << "x";
                                           return dir + "/file";
                                         }},
                      UnreadNotifySocket{"AbstractNameNobodyBound",
                                         [](const std::string& dir, std::vector<int>*) {
                                           return "@tilo-test-unbound-" + std::to_string(getpid());
                                         }}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClosedDescriptors {
  const char* name;
  const char* option;
  std::vector<int> closed;  // closed by the shell before it starts the service
};

void PrintTo(const ClosedDescriptors& c, std::ostream* out) {
  *out << c.name;
}

class ForegroundClosedDescriptorsTest : public ForegroundTest,
                                        public ::testing::WithParamInterface<ClosedDescriptors> {};

// Started with standard input, output or error closed, the service finds them on /dev/null (no
// file of its own takes their numbers, so its output and a plug-in's go nowhere), and stops
// through the whole stop sequence: on the stop signal in the foreground, at the end of its input
// in the console.
TEST_P(ForegroundClosedDescriptorsTest, FindsThemOnDevNullAndStopsCleanly) {
  const ClosedDescriptors& c = GetParam();
  std::string command = "exec \"$0\" \"$1\"";
  for (int fd : c.closed) {
    command += " " + std::to_string(fd) + ">&-";
  }
  ChildProcess service(ChildOptions("/bin/sh", {"/bin/sh", "-c", command, m_server, c.option}));
  bool console = std::string(c.option) == "-d";
  if (!console) {
    ASSERT_TRUE(m_log.WaitForCount("a.so", "open", 1, seconds(20))) << m_log.Dump();
    for (int fd : c.closed) {
      std::string link = "/proc/" + std::to_string(service.pid()) + "/fd/" + std::to_string(fd);
      std::error_code error;
      EXPECT_EQ(std::filesystem::read_symlink(link, error).string(), "/dev/null") << link;
    }
    ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  }
  ASSERT_EQ(service.Wait(seconds(30)), 0) << "the stop signal was not taken";
  EXPECT_TRUE(StoppedCleanly()) << m_log.Dump();
}

INSTANTIATE_TEST_SUITE_P(Modes, ForegroundClosedDescriptorsTest,
                         ::testing::Values(ClosedDescriptors{"ForegroundAllThree", "-f", {0, 1, 2}},
                                           ClosedDescriptors{"ForegroundOutputOnly", "-f", {1}},
                                           ClosedDescriptors{
                                               "ForegroundInputAndError", "-f", {0, 2}},
                                           ClosedDescriptors{"ConsoleAllThree", "-d", {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnusableHome {
  const char* name;
  std::string (*make)(const std::string& dir);
};

void PrintTo(const UnusableHome& c, std::ostream* out) {
  *out << c.name;
}

class ForegroundHomeTest : public ForegroundTest,
                           public ::testing::WithParamInterface<UnusableHome> {};

// Nothing consults the single-instance lock in $HOME, so a home where it cannot be made (none,
// hidden from the service as systemd's ProtectHome does, a file, a stale lock) is no error.
TEST_P(ForegroundHomeTest, LockThatCannotBeMadeIsNoError) {
  std::string home = GetParam().make(m_dir.path());
  ChildProcess service(Options({"-f"}, {"HOME=" + home}));
  service.CloseStdin();
  ASSERT_TRUE(service.WaitForStderr(kStarted, seconds(20))) << service.Stderr();
  ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  ASSERT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
  std::string log = service.Stderr();
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  EXPECT_EQ(log.find("lock"), std::string::npos) << log;
  EXPECT_TRUE(StoppedCleanly()) << m_log.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Homes, ForegroundHomeTest,
    ::testing::Values(UnusableHome{"Missing",
                                   [](const std::string& dir) { return dir + "/no-such-home"; }},
                      UnusableHome{"AFile",
                                   [](const std::string& dir) {
                                     std::ofstream(dir + "/home-file") << "x";
                                     return dir + "/home-file";
                                   }},
                      UnusableHome{"LockNameIsADirectory",
                                   [](const std::string& dir) {
                                     std::filesystem::create_directories(dir + "/home/tiloServer");
                                     return dir + "/home";
                                   }},
                      UnusableHome{"StaleLock",
                                   [](const std::string& dir) {
                                     std::filesystem::create_directories(dir + "/stale");
                                     std::ofstream(dir + "/stale/tiloServer") << "999999999";
                                     return dir + "/stale";
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// A second foreground instance on the same directory (here through a symlink to it) warns, naming
// the first one's PID, and both run, as two console instances do; an instance on another directory
// says nothing.
TEST_F(ForegroundTest, SecondInstanceOnTheSameDirectoryNamesTheFirstAndBothRun) {
  TempDir other;
  const std::string alias = other.Path("alias");
  std::filesystem::create_directory_symlink(m_dir.path(), alias);
  const std::string elsewhere = other.Path("elsewhere");
  std::filesystem::create_directory(elsewhere);
  const std::string separate = InstallServer(elsewhere);

  ChildProcess first(Options({"-f"}));
  first.CloseStdin();
  ASSERT_TRUE(first.WaitForStderr(kStarted, seconds(20))) << first.Stderr();
  ChildOptions sameOptions(alias + "/tiloserver", {alias + "/tiloserver", "-f"});
  sameOptions.cwd = "/";
  ChildProcess same(sameOptions);
  same.CloseStdin();
  ChildOptions separateOptions(separate, {separate, "-f"});
  separateOptions.cwd = "/";
  ChildProcess apart(separateOptions);
  apart.CloseStdin();
  ASSERT_TRUE(same.WaitForStderr(kStarted, seconds(20))) << same.Stderr();
  ASSERT_TRUE(apart.WaitForStderr(kStarted, seconds(20))) << apart.Stderr();

  const std::string warning = "Warning: Another instance runs in the foreground on " +
                              std::filesystem::canonical(m_dir.path()).string() + " as PID " +
                              std::to_string(first.pid()) + "; both load the same plug-ins\n";
  EXPECT_NE(same.Stderr().find(warning), std::string::npos) << same.Stderr();
  for (ChildProcess* quiet : {&first, &apart}) {
    EXPECT_EQ(quiet->Stderr().find("Another instance"), std::string::npos) << quiet->Stderr();
  }
  for (ChildProcess* service : {&first, &same, &apart}) {
    ASSERT_EQ(kill(service->pid(), SIGTERM), 0);
    EXPECT_EQ(service->Wait(seconds(30)), 0) << service->Stderr();
  }
  EXPECT_EQ(m_log.Lines("a.so", "unload").size(), 2u) << "both loaded the plug-in\n"
                                                      << m_log.Dump();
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
// Without signal handlers nothing could stop the service cleanly, so it does not start: no
// plug-in is loaded, the reason is logged and the status is 2, as the daemon's launcher reports.
TEST_F(ForegroundTest, WithoutSignalHandlersTheServiceDoesNotStart) {
  ChildProcess service(Options({"-f"}, {std::string("LD_PRELOAD=") + FAIL_SIGNAL_INIT_LIBRARY}));
  service.CloseStdin();
  EXPECT_EQ(service.Wait(seconds(30)), 2);
  EXPECT_NE(service.Stderr().find("Could not register signal handlers"), std::string::npos)
      << service.Stderr();
  EXPECT_FALSE(std::filesystem::exists(m_plugins + "/probe.log"));
}

}  // namespace
