// The syslog log target, writing to a real datagram socket at /dev/log inside the sandbox.
#include <gtest/gtest.h>
#include <libdaemon/dlog.h>
#include <syslog.h>
#include <wx/init.h>

#include "app/wx_log_syslog.h"
#include "tests/support/syslog_sandbox.h"

namespace {

using std::chrono::seconds;

// Each test gets its own syslog receiver and a wxLogSyslog as the active wx log target, and the
// previous target is put back afterwards.
class SyslogTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SyslogSandboxUnavailableReason().empty()) {
      // A skip in SetUp leaves m_target null, so TearDown restores and deletes nothing.
      GTEST_SKIP() << "no private syslog here: " << SyslogSandboxUnavailableReason();
    }
    // The receiver exists before the target is installed, so no line logged by the test can be
    // missed.
    m_syslog = std::make_unique<SyslogReceiver>();
    m_target = new wxLogSyslog("dividevezor");
    m_previous = wxLog::SetActiveTarget(m_target);
  }
  void TearDown() override {
    if (m_target != nullptr) {
      // The previous target is restored before the delete, so wx never logs through a freed
      // target.
      wxLog::SetActiveTarget(m_previous);
      delete m_target;
    }
  }

  SyslogRecord Expect(const std::string& text) {
    SyslogRecord record;
    // After a 10-second timeout the expectation fails but a default record is still returned, so
    // the caller's checks run against its default fields.
    EXPECT_TRUE(m_syslog->WaitForText(text, seconds(10), &record))
        << "missing \"" << text << "\"\n"
        << DescribeRecords(m_syslog->Records());
    return record;
  }

  // Declared first, so wx is initialized before SetUp and shut down after every other member.
  wxInitializer m_wx;
  std::unique_ptr<SyslogReceiver> m_syslog;
  wxLogSyslog* m_target = nullptr;
  wxLog* m_previous = nullptr;
};

TEST_F(SyslogTargetTest, LevelsMapToPrioritiesUnderTheIdentifierAndPid) {
  struct Case {
    wxLogLevel level;
    const char* text;
    int priority;
  } cases[] = {
      {wxLOG_Error, "an error", LOG_ERR},
      {wxLOG_Warning, "a warning", LOG_WARNING},
      {wxLOG_Message, "a message", LOG_INFO},
      {wxLOG_Status, "a status", LOG_NOTICE},
      {wxLOG_Info, "an info", LOG_INFO},
      {wxLOG_Debug, "a debug line", LOG_DEBUG},
      {wxLOG_Trace, "a trace line", LOG_DEBUG},
      {wxLOG_Progress, "a progress line", LOG_INFO},
      {wxLOG_User + 7, "a user-level line", LOG_INFO},
  };
  // Every line is logged before any is awaited, and each is then found by its text, so the order
  // of records in the receiver does not matter.
  for (const Case& c : cases) {
    wxLogGeneric(c.level, "%s", c.text);
  }
  for (const Case& c : cases) {
    SyslogRecord record = Expect(c.text);
    EXPECT_EQ(record.priority, c.priority) << c.text;
    EXPECT_EQ(record.facility, LOG_DAEMON) << c.text;
    EXPECT_EQ(record.ident, "dividevezor") << c.text;
    EXPECT_EQ(record.pid, getpid()) << c.text;
  }
  // A fatal error aborts the process after logging; only its mapping is checked here.
  EXPECT_EQ(wxLogSyslog::PriorityForLevel(wxLOG_FatalError), LOG_CRIT);
}

TEST_F(SyslogTargetTest, TextIsNeverUsedAsAFormat) {
  // The text is passed through "%s"; if the target handed it to syslog as a format, %n and %s
  // would read or write through arbitrary arguments.
  const char text[] = "100% of %s done %n%n %d";
  wxLogMessage("%s", text);
  Expect(text);
}

TEST_F(SyslogTargetTest, SystemErrorsCarryTheirSuffixAtErrorPriority) {
  // EACCES is error 13 on Linux, which gives the expected "(error 13: Permission denied)" suffix.
  errno = EACCES;
  wxLogSysError("Could not create PID file");
  EXPECT_EQ(Expect("Could not create PID file (error 13: Permission denied)").priority, LOG_ERR);
}

// libdaemon logs its own failures (for instance of the PID file) through the same connection.
TEST_F(SyslogTargetTest, IdentifierSurvivesLibdaemonsOwnMessages) {
  // libdaemon is switched to syslog under an identifier of its own; the next wx line must still
  // carry the target's identifier.
  daemon_log_use = DAEMON_LOG_SYSLOG;
  daemon_log_ident = "libdaemon-ident";
  daemon_log(LOG_WARNING, "%s", "from libdaemon");
  wxLogMessage("after libdaemon");
  EXPECT_EQ(Expect("from libdaemon").ident, "libdaemon-ident");
  EXPECT_EQ(Expect("after libdaemon").ident, "dividevezor");
}

}  // namespace
