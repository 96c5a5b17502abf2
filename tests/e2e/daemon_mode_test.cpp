// The service as a daemon, driven through the real executable: the launcher's exit status and
// output, the PID file, the system log and the stop signals. Runs inside the syslog sandbox
// (private /dev/log and /run), as root; elsewhere the tests are skipped and say why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/support/child_process.h"
#include "tests/support/syslog_sandbox.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::seconds;

const char kPidFile[] = "/var/run/dividevezor.pid";
const char kIdent[] = "dividevezor";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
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

  // Runs the launcher to its end; returns its exit status, standard output and error.
  ExitStatus Launch(std::string* output, const std::vector<std::string>& env = {}) {
    ChildOptions options(m_server, {m_server});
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

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopTest,
                         ::testing::Values(StopSignal{SIGTERM, "SIGTERM"},
                                           StopSignal{SIGINT, "SIGINT"},
                                           StopSignal{SIGQUIT, "SIGQUIT"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read-only /run: the launcher reports code 1 while the daemon runs on without a PID file.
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

}  // namespace
