// The service as a daemon, driven through the real executable: the launcher's exit status and
// output, the PID file, the system log and the stop signals. Runs inside the syslog sandbox
// (private /dev/log and /run), as root; elsewhere the tests are skipped and say why.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "tests/support/child_process.h"
#include "tests/support/library_log.h"
#include "tests/support/probe_log.h"
#include "tests/support/syslog_sandbox.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::seconds;

const char kPidFile[] = "/var/run/dividevezor.pid";
const char kIdent[] = "dividevezor";
const char kStarted[] = "Successfully started";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

void WritePidFile(const std::string& content) {
  std::ofstream(kPidFile) << content;
}

// A process id that no process has: that of a child already reaped.
pid_t GonePid() {
  pid_t child = fork();
  if (child == 0) {
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  return child;
}

// True when this test process has no child left, not even a daemon it adopted.
bool NoChildLeft() {
  return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

std::string ProcStatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    }
  }
  return "";
}

class DaemonModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SyslogSandboxUnavailableReason().empty()) {
      GTEST_SKIP() << "no private syslog here: " << SyslogSandboxUnavailableReason();
    }
    m_syslog = std::make_unique<SyslogReceiver>();
    m_server = InstallServer(m_dir.path());
  }

  // A test that failed may leave a daemon running or a PID file behind; the next test starts
  // without either. Every daemon is a child of this process (which adopts orphans).
  void TearDown() override {
    if (!SyslogSandboxUnavailableReason().empty()) {
      return;  // not the sandbox's private /run: nothing here is the test's
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      pid_t pid = atoi(entry.path().filename().c_str());
      if (pid > 0 && ProcStatusField(pid, "PPid") == std::to_string(getpid())) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    std::filesystem::remove(kPidFile);
  }

  // Launches a daemon over plugins/ holding the probe p.so (ID 0x31) and returns its PID once it
  // logged its start; 0 when it did not start (the failure is recorded).
  pid_t StartWithProbe() {
    std::filesystem::create_directory(Plugins());
    InstallTestPlugin(Plugins(), "p.so", "id 0x31");
    std::string output;
    EXPECT_EQ(Launch(&output), 0) << output;
    pid_t daemon = Expect("Successfully started").pid;
    EXPECT_GT(daemon, 0);
    return daemon > 0 ? daemon : 0;
  }
  std::string Plugins() { return m_dir.Path("plugins"); }

  // Runs the launcher to its end; returns its exit status, standard output and error.
  ExitStatus Launch(std::string* output, const std::vector<std::string>& env = {},
                    const std::vector<std::string>& switches = {}) {
    std::vector<std::string> argv = {m_server};
    argv.insert(argv.end(), switches.begin(), switches.end());
    ChildOptions options(m_server, argv);
    options.cwd = "/";
    options.extra_env = env;
    ChildProcess launcher(options);
    launcher.CloseStdin();
    std::optional<ExitStatus> status = launcher.Wait(seconds(90));
    *output = launcher.Stdout() + launcher.Stderr();
    return status.value_or(-1000);
  }

  // Waits for the daemon's record with this text; fails the test when it does not come.
  SyslogRecord Expect(const std::string& text) {
    SyslogRecord record;
    bool found = m_syslog->WaitFor(
        [&](const SyslogRecord& r) { return r.ident == kIdent && r.text == text; }, seconds(20),
        &record);
    EXPECT_TRUE(found) << "missing \"" << text << "\"\n" << DescribeRecords(m_syslog->Records());
    return record;
  }

  // Every daemon record with this text received so far. Everything sent to the log before the
  // call has been received by then: the test's own marker, sent last, has arrived.
  std::vector<SyslogRecord> All(const std::string& text) {
    std::string marker = "marker " + std::to_string(++m_markers);
    openlog("daemon-mode-test", LOG_PID, LOG_USER);
    syslog(LOG_INFO, "%s", marker.c_str());
    closelog();
    EXPECT_TRUE(m_syslog->WaitForText(marker, seconds(20)));
    std::vector<SyslogRecord> found;
    for (const SyslogRecord& record : m_syslog->Records()) {
      if (record.ident == kIdent && record.text == text) {
        found.push_back(record);
      }
    }
    return found;
  }

  // Waits for the daemon's end, which removes its PID file.
  void ExpectCleanEnd(pid_t daemon) {
    EXPECT_EQ(WaitForExit(daemon, seconds(20)), 0);
    EXPECT_FALSE(std::filesystem::exists(kPidFile));
  }

  void StopDaemon(pid_t daemon) {
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    ExpectCleanEnd(daemon);
  }

  // Index of the daemon's record with this text, or -1.
  int IndexOf(const std::string& text) {
    std::vector<SyslogRecord> records = m_syslog->Records();
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].ident == kIdent && records[i].text == text) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  std::unique_ptr<SyslogReceiver> m_syslog;
  TempDir m_dir;
  std::string m_server;
  int m_markers = 0;
};

struct StopSignal {
  int number;
  const char* name;
};

void PrintTo(const StopSignal& signal, std::ostream* out) {
  *out << signal.name;
}

class DaemonStopTest : public DaemonModeTest, public ::testing::WithParamInterface<StopSignal> {};

TEST_P(DaemonStopTest, StartsInTheBackgroundAndStopsOnTheSignal) {
  std::string output;
  ASSERT_EQ(Launch(&output), 0) << output;
  EXPECT_EQ(output, "");

  SyslogRecord started = Expect("Successfully started");
  ASSERT_GT(started.pid, 0);
  EXPECT_EQ(started.facility, LOG_DAEMON);
  EXPECT_EQ(started.priority, LOG_INFO);
  pid_t daemon = started.pid;
  EXPECT_EQ(ReadFile(kPidFile), std::to_string(daemon) + "\n");
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/cwd"),
            std::filesystem::canonical(m_dir.path()));
  EXPECT_EQ(ProcStatusField(daemon, "Umask"), "0022");

  ASSERT_EQ(kill(daemon, GetParam().number), 0);
  std::string received = "Received signal " + std::to_string(GetParam().number) + ", Exiting...";
  SyslogRecord exiting = Expect(received);
  SyslogRecord done = Expect("Done");
  EXPECT_EQ(exiting.pid, daemon);
  EXPECT_EQ(exiting.priority, LOG_INFO);
  EXPECT_EQ(done.pid, daemon);
  EXPECT_EQ(done.priority, LOG_INFO);
  EXPECT_LT(IndexOf(received), IndexOf("Done"));
  EXPECT_EQ(WaitForExit(daemon, seconds(20)), 0) << "the daemon child always exits with 0";
  EXPECT_FALSE(std::filesystem::exists(kPidFile));
}

// A plug-in's lines reach the system log at their levels, tagged, from Load to Unload and from
// the plug-in's own thread while the daemon runs; its settings come from its own file.
TEST_F(DaemonModeTest, PluginLinesGoToSyslogTaggedAndAtTheirLevels) {
  std::filesystem::create_directory(m_dir.Path("plugins"));
  InstallTestPlugin(m_dir.Path("plugins"), "logger.so", "", "host_user");
  const std::string settings = m_dir.Path("plugins/logger.conf");
  std::ofstream(settings) << "greeting = from the daemon\n";
  std::string output;
  ASSERT_EQ(Launch(&output), 0) << output;
  SyslogRecord load = Expect("plugin logger.so ID ?: load: greeting=from the daemon path=" +
                             std::filesystem::canonical(settings).string());
  EXPECT_EQ(load.priority, LOG_INFO);
  SyslogRecord error = Expect("plugin logger.so 0x00031000: open: 100% sure");
  EXPECT_EQ(error.priority, LOG_ERR);
  SyslogRecord thread;
  EXPECT_TRUE(m_syslog->WaitFor(
      [](const SyslogRecord& r) {
        return r.ident == kIdent && r.text.rfind("plugin logger.so ", 0) == 0 &&
               r.text.find(": from its own thread still the same line") != std::string::npos;
      },
      seconds(20), &thread))
      << DescribeRecords(m_syslog->Records());
  EXPECT_EQ(thread.priority, LOG_WARNING);
  SyslogRecord started = Expect("Successfully started");
  EXPECT_EQ(load.pid, started.pid);
  EXPECT_EQ(thread.pid, started.pid);
  StopDaemon(started.pid);
  Expect("plugin logger.so 0x00031000: unload");
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopTest,
                         ::testing::Values(StopSignal{SIGTERM, "SIGTERM"},
                                           StopSignal{SIGINT, "SIGINT"},
                                           StopSignal{SIGQUIT, "SIGQUIT"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read-only /run: the launcher reports code 1 while the daemon runs on without a PID file.
// With --metrics the detached daemon serves the endpoint (threads do not survive the fork, so
// it is started in the child) from before the start until its stop.
TEST_F(DaemonModeTest, ServesTheMetricsEndpointFromTheDetachedProcess) {
  // A plug-in to run: without one the service is not healthy.
  std::filesystem::create_directory(m_dir.Path("plugins"));
  InstallTestPlugin(m_dir.Path("plugins"), "p.so", "id 0x31");
  std::string output;
  ASSERT_EQ(Launch(&output, {}, {"--metrics", "127.0.0.1:0"}), 0) << output;
  pid_t daemon = Expect("Successfully started").pid;
  SyslogRecord listening;
  ASSERT_TRUE(m_syslog->WaitFor(
      [](const SyslogRecord& r) { return r.text.rfind("metrics endpoint listening on", 0) == 0; },
      seconds(20), &listening));
  std::string url = listening.text.substr(listening.text.find("http://"));
  std::string command = "curl -sS --max-time 20 " + url.substr(0, url.rfind('/')) + "/health";
  FILE* curl = popen(command.c_str(), "r");
  ASSERT_NE(curl, nullptr);
  char answer[64] = "";
  size_t length = fread(answer, 1, sizeof answer - 1, curl);
  EXPECT_EQ(pclose(curl), 0) << command;
  EXPECT_EQ(std::string(answer, length), "running\n");
  StopDaemon(daemon);
}

TEST_F(DaemonModeTest, PidFileThatCannotBeCreatedFailsTheLauncherButNotTheDaemon) {
  ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_RDONLY, nullptr), 0);
  std::string output;
  ExitStatus status = Launch(&output);
  umount2("/run", MNT_DETACH);
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("Daemon returned 1"), std::string::npos) << output;

  SyslogRecord failure = Expect("Could not create PID file (error 30: Read-only file system)");
  EXPECT_EQ(failure.priority, LOG_ERR);
  SyslogRecord started = Expect("Successfully started");
  ASSERT_GT(started.pid, 0);
  ASSERT_EQ(kill(started.pid, SIGTERM), 0);
  Expect("Done");
  EXPECT_EQ(WaitForExit(started.pid, seconds(20)), 0);
}

// Without signal handlers the daemon could never be stopped cleanly: it reports code 2 and runs
// its stop sequence at once instead of waiting on a descriptor it does not have.
TEST_F(DaemonModeTest, SignalHandlersThatCannotBeRegisteredEndTheDaemonCleanly) {
  std::string output;
  ExitStatus status = Launch(&output, {std::string("LD_PRELOAD=") + FAIL_SIGNAL_INIT_LIBRARY});
  EXPECT_EQ(status, 2);
  EXPECT_NE(output.find("Daemon returned 2"), std::string::npos) << output;

  SyslogRecord failure =
      Expect("Could not register signal handlers (error 24: Too many open files)");
  EXPECT_EQ(failure.priority, LOG_ERR);
  SyslogRecord done = Expect("Done");
  EXPECT_EQ(IndexOf("Successfully started"), -1);
  EXPECT_EQ(WaitForExit(done.pid, seconds(20)), 0);
  EXPECT_FALSE(std::filesystem::exists(kPidFile));
}

// A second start while the service runs: the launcher says which process runs it and exits with
// the PID file's code; no second daemon is left, and the first one's PID file stays until its own
// stop.
TEST_F(DaemonModeTest, SecondStartWhileRunningFailsAndLeavesTheFirstAlone) {
  std::string output;
  ASSERT_EQ(Launch(&output), 0) << output;
  pid_t first = Expect("Successfully started").pid;
  ASSERT_GT(first, 0);

  EXPECT_EQ(Launch(&output), 1);
  EXPECT_NE(output.find("Daemon already running on PID " + std::to_string(first)),
            std::string::npos)
      << output;
  EXPECT_EQ(All("Successfully started").size(), 1u);
  EXPECT_EQ(ReadFile(kPidFile), std::to_string(first) + "\n");
  EXPECT_EQ(kill(first, 0), 0) << "the first daemon runs on";

  StopDaemon(first);
  EXPECT_TRUE(NoChildLeft());
}

// Starts launched at the same moment: exactly one daemon runs and owns the PID file; every other
// launcher exits with 1 and leaves no daemon behind, whether it found out before its fork or in
// its child.
TEST_F(DaemonModeTest, StartsAtTheSameMomentLeaveExactlyOneDaemon) {
  std::vector<std::unique_ptr<ChildProcess>> launchers;
  for (int i = 0; i < 4; ++i) {
    ChildOptions options(m_server, {m_server});
    options.cwd = "/";
    launchers.push_back(std::make_unique<ChildProcess>(options));
  }
  int started = 0;
  for (auto& launcher : launchers) {
    std::optional<ExitStatus> status = launcher->Wait(seconds(90));
    ASSERT_TRUE(status == 0 || status == 1) << launcher->Stdout() << launcher->Stderr();
    started += status == 0 ? 1 : 0;
  }
  EXPECT_EQ(started, 1);

  std::vector<SyslogRecord> running = All("Successfully started");
  ASSERT_EQ(running.size(), 1u) << DescribeRecords(m_syslog->Records());
  pid_t daemon = running[0].pid;
  EXPECT_EQ(ReadFile(kPidFile), std::to_string(daemon) + "\n");
  for (const SyslogRecord& loser : All("Daemon already running on PID " + std::to_string(daemon))) {
    EXPECT_EQ(WaitForExit(loser.pid, seconds(20)), 0);
  }
  StopDaemon(daemon);
  EXPECT_TRUE(NoChildLeft());
}

// A user who cannot write the PID file's directory: each start's daemon would run on without a
// PID file (its launcher reports 1), yet whatever the launchers report, one daemon runs: starts
// at the same moment and a start while it runs find its instance guard. The launcher says so in
// the library's own line format. The guard goes with the daemon: the next start runs one again.
TEST_F(DaemonModeTest, StartsOfAUserWhoCannotWriteThePidFileLeaveOneDaemon) {
  std::filesystem::permissions(m_dir.path(), std::filesystem::perms(0755));
  auto asNobody = [&] {
    ChildOptions options("/usr/bin/setpriv",
                         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", m_server});
    options.cwd = "/";
    return options;
  };
  std::vector<std::unique_ptr<ChildProcess>> launchers;
  for (int i = 0; i < 3; ++i) {
    launchers.push_back(std::make_unique<ChildProcess>(asNobody()));
  }
  for (auto& launcher : launchers) {
    launcher->CloseStdin();
    EXPECT_EQ(launcher->Wait(seconds(90)), 1) << launcher->Stderr();
  }
  pid_t daemon = Expect(kStarted).pid;
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(ProcStatusField(daemon, "Uid").substr(0, 5), "65534");
  Expect("Could not create PID file (error 13: Permission denied)");

  ChildProcess later(asNobody());
  later.CloseStdin();
  EXPECT_EQ(later.Wait(seconds(90)), 1);
  std::string line =
      LibraryLogLinePattern(wxLOG_Error, "Daemon already running on PID " + std::to_string(daemon));
  EXPECT_TRUE(std::regex_match(later.Stderr(), std::regex(line + "\n"))) << later.Stderr();
  EXPECT_EQ(All(kStarted).size(), 1u) << DescribeRecords(m_syslog->Records());
  EXPECT_EQ(kill(daemon, 0), 0) << "the daemon runs on";

  StopDaemon(daemon);
  ChildProcess next(asNobody());
  next.CloseStdin();
  EXPECT_EQ(next.Wait(seconds(90)), 1) << next.Stderr();
  SyslogRecord again;
  ASSERT_TRUE(m_syslog->WaitFor(
      [&](const SyslogRecord& r) { return r.text == kStarted && r.pid != daemon; }, seconds(20),
      &again))
      << "no daemon after the first one's stop\n"
      << DescribeRecords(m_syslog->Records());
  StopDaemon(again.pid);
}

struct LeftoverPidFile {
  const char* name;
  std::string (*content)();
};

void PrintTo(const LeftoverPidFile& leftover, std::ostream* out) {
  *out << leftover.name;
}

class DaemonLeftoverPidFileTest : public DaemonModeTest,
                                  public ::testing::WithParamInterface<LeftoverPidFile> {};

// A PID file left by an instance that is gone, or naming no process at all, is replaced, with a
// warning naming the file; never does a second daemon start beside one without a PID file.
TEST_P(DaemonLeftoverPidFileTest, IsReplacedAndTheStartSucceeds) {
  WritePidFile(GetParam().content());
  std::string output;
  ASSERT_EQ(Launch(&output), 0) << output;
  EXPECT_NE(output.find(kPidFile), std::string::npos) << output;
  pid_t daemon = Expect("Successfully started").pid;
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(ReadFile(kPidFile), std::to_string(daemon) + "\n");
  EXPECT_EQ(Launch(&output), 1) << "a second daemon beside the first";
  StopDaemon(daemon);
  EXPECT_EQ(All("Successfully started").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, DaemonLeftoverPidFileTest,
    ::testing::Values(
        LeftoverPidFile{"ProcessGone", [] { return std::to_string(GonePid()) + "\n"; }},
        LeftoverPidFile{"Empty", [] { return std::string(); }},
        LeftoverPidFile{"NotANumber", [] { return std::string("dividevezor\n"); }},
        LeftoverPidFile{"Zero", [] { return std::string("0\n"); }},
        LeftoverPidFile{"MinusOne", [] { return std::string("-1\n"); }},
        LeftoverPidFile{"Negative", [] { return std::string("-42\n"); }},
        LeftoverPidFile{"BeyondAProcessId", [] { return std::string("4294967296\n"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Process numbers repeat (in a container started afresh, say): a PID file naming the very process
// that starts is a leftover too.
TEST_F(DaemonModeTest, PidFileNamingTheStartingProcessItselfIsALeftover) {
  // The shell writes its own number, then becomes the launcher under that same number.
  ChildOptions options(
      "/bin/sh",
      {"/bin/sh", "-c", std::string("echo $$ >") + kPidFile + " && exec \"$0\"", m_server});
  options.cwd = "/";
  ChildProcess launcher(options);
  launcher.CloseStdin();
  EXPECT_EQ(launcher.Wait(seconds(90)), 0) << launcher.Stderr();
  EXPECT_NE(launcher.Stderr().find(std::string("Removing the leftover PID file ") + kPidFile),
            std::string::npos)
      << launcher.Stderr();
  pid_t daemon = Expect("Successfully started").pid;
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(ReadFile(kPidFile), std::to_string(daemon) + "\n");
  StopDaemon(daemon);
}

// A PID file that names another process by the time the daemon stops is not its to remove; the
// next start then finds that process running and starts nothing.
TEST_F(DaemonModeTest, PidFileNamingAnotherProcessIsLeftAtTheStopAndBlocksTheNextStart) {
  std::string output;
  ASSERT_EQ(Launch(&output), 0) << output;
  pid_t daemon = Expect("Successfully started").pid;
  ASSERT_GT(daemon, 0);
  const std::string other = std::to_string(getpid()) + "\n";
  WritePidFile(other);

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  SyslogRecord warning = Expect("PID file " + std::string(kPidFile) + " names process " +
                                std::to_string(getpid()) + " now, not this one; left in place");
  EXPECT_EQ(warning.priority, LOG_WARNING);
  EXPECT_EQ(WaitForExit(daemon, seconds(20)), 0);
  EXPECT_EQ(ReadFile(kPidFile), other);

  EXPECT_EQ(Launch(&output), 1);
  EXPECT_NE(output.find("Daemon already running on PID " + std::to_string(getpid())),
            std::string::npos)
      << output;
  EXPECT_TRUE(NoChildLeft());
  EXPECT_EQ(ReadFile(kPidFile), other);
}

struct IgnoredSignal {
  int number;
  const char* name;
  bool logged;  // SIGPIPE is ignored without a word; the others are logged as a warning
};

void PrintTo(const IgnoredSignal& signal, std::ostream* out) {
  *out << signal.name;
}

class DaemonIgnoredSignalTest : public DaemonModeTest,
                                public ::testing::WithParamInterface<IgnoredSignal> {};

// Signals an operator or a plug-in may send that do not mean stop: the daemon runs on, and a
// later SIGTERM still takes it through its whole stop sequence.
TEST_P(DaemonIgnoredSignalTest, LeavesTheDaemonRunningUntilTheStopSignal) {
  ProbeLog log(Plugins() + "/probe.log");
  pid_t daemon = StartWithProbe();
  ASSERT_GT(daemon, 0);

  ASSERT_EQ(kill(daemon, GetParam().number), 0);
  if (GetParam().logged) {
    SyslogRecord ignored = Expect("Received signal " + std::to_string(GetParam().number) +
                                  " but did nothing with it.");
    EXPECT_EQ(ignored.pid, daemon);
    EXPECT_EQ(ignored.priority, LOG_WARNING);
  }
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  ASSERT_EQ(Expect("Received signal 15, Exiting...").pid, daemon);
  Expect("Done");
  ExpectCleanEnd(daemon);
  EXPECT_GE(log.IndexOf("p.so", "close"), 0) << log.Dump();
  EXPECT_GT(log.IndexOf("p.so", "unload"), log.IndexOf("p.so", "close")) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonIgnoredSignalTest,
                         ::testing::Values(IgnoredSignal{SIGUSR1, "SIGUSR1", true},
                                           IgnoredSignal{SIGUSR2, "SIGUSR2", true},
                                           IgnoredSignal{SIGALRM, "SIGALRM", true},
                                           IgnoredSignal{SIGPIPE, "SIGPIPE", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGHUP (what `systemctl reload` sends the forking unit's daemon) reloads the plug-in table: a
// plug-in added meanwhile is loaded and opened, the one loaded throughout runs on.
TEST_F(DaemonModeTest, SighupReloadsThePlugInTable) {
  ProbeLog log(Plugins() + "/probe.log");
  pid_t daemon = StartWithProbe();
  ASSERT_GT(daemon, 0);
  InstallTestPlugin(Plugins(), "q.so", "id 0x32");
  ASSERT_EQ(kill(daemon, SIGHUP), 0);
  EXPECT_EQ(Expect("Received signal 1, reloading").pid, daemon);
  EXPECT_EQ(Expect("reload: 1 added, 0 removed, 0 replaced, 0 refused").pid, daemon);
  EXPECT_EQ(log.Lines("q.so", "open").size(), 1u) << log.Dump();
  EXPECT_TRUE(log.Lines("p.so", "close").empty()) << log.Dump();
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  Expect("Done");
  ExpectCleanEnd(daemon);
  EXPECT_EQ(log.Lines("q.so", "unload").size(), 1u) << log.Dump();
}

// A process of the unprivileged user "nobody" holding a lock on `path` until the object goes:
// any local user can do this to anything it may open.
class ForeignLock {
 public:
  enum Kind { kFlockExclusive, kFlockShared, kFcntlRead };

  ForeignLock(const std::string& path, Kind kind) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      return;
    }
    m_pid = fork();
    if (m_pid == 0) {
      int fd = -1;
      if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
        fd = open(path.c_str(), O_RDONLY);
      }
      struct flock shared {};
      shared.l_type = F_RDLCK;
      shared.l_whence = SEEK_SET;
      bool locked = fd >= 0 &&
                    (kind == kFcntlRead ? fcntl(fd, F_SETLK, &shared) == 0
                                        : flock(fd, kind == kFlockShared ? LOCK_SH | LOCK_NB
                                                                         : LOCK_EX | LOCK_NB) == 0);
      if (locked && write(ready[1], "x", 1) == 1) {
        for (;;) {
          pause();
        }
      }
      _exit(1);
    }
    close(ready[1]);
    char byte = 0;
    m_held = m_pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~ForeignLock() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

  bool held() const { return m_held; }

 private:
  pid_t m_pid = -1;
  bool m_held = false;
};

struct HostileLock {
  const char* name;
  const char* path;
  ForeignLock::Kind kind;
  bool onPidFile;  // the lock follows the PID file: the leftover first, then the live one
};

void PrintTo(const HostileLock& lock, std::ostream* out) {
  *out << lock.name;
}

class DaemonHostileLockTest : public DaemonModeTest,
                              public ::testing::WithParamInterface<HostileLock> {};

// Another user's lock on what it may open (the PID file's directory, the world-readable PID file)
// holds up neither a start over a leftover PID file, nor a second start (refused as ever), nor
// the stop, which removes the PID file as ever. The service's own lock is a file no other user
// can open.
TEST_P(DaemonHostileLockTest, HoldsUpNeitherStartNorStop) {
  const HostileLock& hostile = GetParam();
  WritePidFile(std::to_string(GonePid()) + "\n");
  ASSERT_EQ(chmod(kPidFile, 0644), 0);
  ForeignLock onLeftover(hostile.path, hostile.kind);
  ASSERT_TRUE(onLeftover.held());

  std::string output;
  ASSERT_EQ(Launch(&output), 0) << output;
  pid_t daemon = Expect(kStarted).pid;
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(ReadFile(kPidFile), std::to_string(daemon) + "\n");
  struct stat lockFile {};
  ASSERT_EQ(stat((std::string(kPidFile) + ".lock").c_str(), &lockFile), 0);
  EXPECT_EQ(lockFile.st_mode & 07777, 0600u);
  EXPECT_EQ(lockFile.st_uid, geteuid());

  std::unique_ptr<ForeignLock> onLive;
  if (hostile.onPidFile) {
    onLive = std::make_unique<ForeignLock>(kPidFile, hostile.kind);
    ASSERT_TRUE(onLive->held());
  }
  EXPECT_EQ(Launch(&output), 1);
  EXPECT_NE(output.find("Daemon already running on PID " + std::to_string(daemon)),
            std::string::npos)
      << output;
  StopDaemon(daemon);
  Expect("Done");
}

INSTANTIATE_TEST_SUITE_P(Locks, DaemonHostileLockTest,
                         ::testing::Values(HostileLock{"FlockOnTheRunDirectory", "/run",
                                                       ForeignLock::kFlockExclusive, false},
                                           HostileLock{"SharedFcntlLockOnThePidFile", kPidFile,
                                                       ForeignLock::kFcntlRead, true},
                                           HostileLock{"SharedFlockOnThePidFile", kPidFile,
                                                       ForeignLock::kFlockShared, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InheritedDescriptor {
  const char* name;
  bool locked;  // flock(1) holds a lock on it while the command runs
};

void PrintTo(const InheritedDescriptor& inherited, std::ostream* out) {
  *out << inherited.name;
}

class DaemonInheritedDescriptorTest : public DaemonModeTest,
                                      public ::testing::WithParamInterface<InheritedDescriptor> {};

// What the launcher inherited stays with the launcher: the daemon holds neither the descriptor
// nor the lock on it once the launcher is gone.
TEST_P(DaemonInheritedDescriptorTest, IsNotKeptByTheDaemon) {
  const std::string file = m_dir.Path("inherited");
  std::ofstream(file) << "";
  std::vector<std::string> argv =
      GetParam().locked ? std::vector<std::string>{"/usr/bin/flock", file, m_server}
                        : std::vector<std::string>{"/bin/sh", "-c", "exec 7<\"$1\" && exec \"$0\"",
                                                   m_server, file};
  ChildOptions options(argv[0], argv);
  options.cwd = "/";
  ChildProcess launcher(options);
  launcher.CloseStdin();
  ASSERT_EQ(launcher.Wait(seconds(90)), 0) << launcher.Stderr();
  pid_t daemon = Expect(kStarted).pid;
  ASSERT_GT(daemon, 0);

  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/fd")) {
    std::error_code error;
    EXPECT_NE(std::filesystem::read_symlink(entry.path(), error), file)
        << "the daemon keeps descriptor " << entry.path().filename();
  }
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is still held";
  close(fd);
  StopDaemon(daemon);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, DaemonInheritedDescriptorTest,
                         ::testing::Values(InheritedDescriptor{"LockedByFlock", true},
                                           InheritedDescriptor{"OpenedByTheShell", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started with standard input, output and error closed, the launcher still hears the daemon's
// start-up code and the daemon runs and stops as ever.
TEST_F(DaemonModeTest, StartsAndStopsWithStandardDescriptorsClosed) {
  ChildOptions options("/bin/sh", {"/bin/sh", "-c", "exec \"$0\" <&- >&- 2>&-", m_server});
  options.cwd = "/";
  ChildProcess launcher(options);
  ASSERT_EQ(launcher.Wait(seconds(90)), 0);
  pid_t daemon = Expect(kStarted).pid;
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(ReadFile(kPidFile), std::to_string(daemon) + "\n");
  StopDaemon(daemon);
  EXPECT_TRUE(NoChildLeft());
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> switches;
  int status;          // the exit status; kUntilStopped: runs until SIGTERM, then exits with 0
  const char* output;  // found in standard output
  const char* error;   // found in standard error
  bool logsToSyslog;   // its "Successfully started" goes to syslog
};

const int kUntilStopped = -1;

void PrintTo(const CommandLineCase& c, std::ostream* out) {
  *out << c.name;
}

class DaemonByteCommandLineTest : public DaemonModeTest,
                                  public ::testing::WithParamInterface<CommandLineCase> {};

// Installed in a directory whose name is not UTF-8, under a UTF-8 locale or none: the program
// name stays the first argument, and every option keeps its meaning, output, stream and status.
// No daemon starts unless asked for.
TEST_P(DaemonByteCommandLineTest, EveryOptionKeepsItsMeaning) {
  const CommandLineCase& c = GetParam();
  std::string directory = m_dir.Path("svc-\xff\xfe");
  std::filesystem::create_directory(directory);
  std::string server = InstallServer(directory);
  for (const char* locale : {"C.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    std::vector<std::string> argv = {server};
    argv.insert(argv.end(), c.switches.begin(), c.switches.end());
    ChildOptions options(server, argv);
    options.cwd = "/";
    options.extra_env = {std::string("LANG=") + locale, std::string("LC_ALL=") + locale};
    ChildProcess process(options);
    process.CloseStdin();
    if (c.status == kUntilStopped) {
      bool started = c.logsToSyslog ? m_syslog->WaitFor(
                                          [&](const SyslogRecord& r) {
                                            return r.ident == kIdent && r.text == kStarted &&
                                                   r.pid == process.pid();
                                          },
                                          seconds(20))
                                    : process.WaitForStderr(kStarted, seconds(20));
      ASSERT_TRUE(started) << process.Stderr();
      ASSERT_EQ(kill(process.pid(), SIGTERM), 0);
      EXPECT_EQ(process.Wait(seconds(30)), 0) << process.Stderr();
    } else {
      EXPECT_EQ(process.Wait(seconds(30)), c.status) << process.Stderr();
    }
    EXPECT_NE(process.Stdout().find(c.output), std::string::npos) << process.Stdout();
    EXPECT_NE(process.Stderr().find(c.error), std::string::npos) << process.Stderr();
    EXPECT_FALSE(std::filesystem::exists(kPidFile)) << "a daemon started";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, DaemonByteCommandLineTest,
    ::testing::Values(
        CommandLineCase{"Version", {"--version"}, 0, "tiloserver ", "", false},
        CommandLineCase{"Help", {"--help"}, 255, "", "Usage: ", false},
        CommandLineCase{
            "BadCombination", {"-d", "-f"}, 255, "", "-d and -f exclude each other", false},
        CommandLineCase{"Console", {"-d"}, 0, "starting the core...", "", false},
        CommandLineCase{"Foreground", {"-f"}, kUntilStopped, "", kStarted, false},
        CommandLineCase{"ForegroundToSyslog", {"-f", "--syslog"}, kUntilStopped, "", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
