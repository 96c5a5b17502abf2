// The foreground mode for supervisors with its log in syslog (-f --syslog), inside the syslog
// sandbox (private /dev/log and /run, as root; elsewhere skipped and says why): the process
// started is the one that logs, no PID file appears, and a stop signal ends it cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>

#include <filesystem>
#include <memory>

#include "tests/support/child_process.h"
#include "tests/support/probe_log.h"
#include "tests/support/syslog_sandbox.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::seconds;

const char kIdent[] = "dividevezor";
const char kPidFile[] = "/var/run/dividevezor.pid";

TEST(ForegroundSyslog, LogsUnderTheServiceNameFromTheProcessItselfWithoutAPidFile) {
  if (!SyslogSandboxUnavailableReason().empty()) {
    GTEST_SKIP() << "no private syslog here: " << SyslogSandboxUnavailableReason();
  }
  SyslogReceiver syslog;
  TempDir dir;
  std::string server = InstallServer(dir.path());
  std::filesystem::create_directory(dir.Path("plugins"));
  InstallTestPlugin(dir.Path("plugins"), "a.so", "id 0x20");
  ProbeLog log(dir.Path("plugins/probe.log"));
  // The first record of the service that begins with `text` (the whole text, when `whole`).
  auto expect = [&](const std::string& text, bool whole = true) {
    SyslogRecord record;
    EXPECT_TRUE(syslog.WaitFor(
        [&](const SyslogRecord& r) {
          return r.ident == kIdent && r.text.rfind(text, 0) == 0 && (!whole || r.text == text);
        },
        seconds(20), &record))
        << "missing \"" << text << "\"\n"
        << DescribeRecords(syslog.Records());
    return record;
  };

  ChildProcess service(ChildOptions(server, {server, "-f", "--syslog"}));
  service.CloseStdin();
  SyslogRecord opened = expect("plugin a.so opened with code 0 in ", false);
  SyslogRecord started = expect("Successfully started");
  EXPECT_EQ(started.pid, service.pid());
  EXPECT_EQ(started.facility, LOG_DAEMON);
  EXPECT_EQ(opened.priority, LOG_INFO);
  EXPECT_FALSE(std::filesystem::exists(kPidFile));

  ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  expect("Received signal 15, Exiting...");
  expect("Done");
  EXPECT_EQ(service.Wait(seconds(30)), 0);
  EXPECT_EQ(log.Lines("a.so", "unload").size(), 1u) << log.Dump();
  EXPECT_EQ(service.Stderr(), "");
}

// Asked for syslog where no system logger listens (the sandbox's /dev has no "log" until a test
// binds one), the service does not lose its log as the C library would: it says so once, on
// standard error, and logs there from then on.
TEST(ForegroundSyslog, WithoutASystemLoggerLogsToStandardErrorAndSaysSoOnce) {
  if (!SyslogSandboxUnavailableReason().empty()) {
    GTEST_SKIP() << "no private /dev here: " << SyslogSandboxUnavailableReason();
  }
  ASSERT_FALSE(std::filesystem::exists("/dev/log"));
  TempDir dir;
  std::string server = InstallServer(dir.path());
  ChildProcess service(ChildOptions(server, {server, "-f", "--syslog"}));
  service.CloseStdin();
  ASSERT_TRUE(service.WaitForStderr("Successfully started", seconds(20))) << service.Stderr();
  ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.Wait(seconds(30)), 0);
  const std::string log = service.Stderr();
  const std::string notice =
      "Warning: No system logger at /dev/log (error 2: No such file or directory); logging to "
      "standard error instead\n";
  size_t at = log.find(notice);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(notice, at + 1), std::string::npos) << "said more than once:\n" << log;
  EXPECT_LT(at, log.find("Successfully started")) << log;
  EXPECT_NE(log.find("Received signal 15, Exiting...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Done\n"), std::string::npos) << log;
}

}  // namespace
