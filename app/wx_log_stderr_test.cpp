/*
 * Tests the stamped stderr log target through its two static helpers, so no real standard error or
 * clock is involved. One test checks the line for each level in both the stamped and the journal
 * form; the other checks the JOURNAL_STREAM match against a temporary file's own device and inode.
 */
#include "app/wx_log_stderr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// wxLOG_Message and wxLOG_Info both map to Info, Status to Notice and FatalError to Critical,
// following the syslog mapping.
TEST(WxLogStderr, EveryLineCarriesItsLevelAndATimeOrAJournalPriority) {
  struct Case {
    wxLogLevel level;
    bool journal;
    const char* line;
  } cases[] = {
      {wxLOG_Error, false, "2026-12-13 11:42:43.123 Error: text"},
      {wxLOG_Warning, false, "2026-12-13 11:42:43.123 Warning: text"},
      {wxLOG_Info, false, "2026-12-13 11:42:43.123 Info: text"},
      {wxLOG_Message, false, "2026-12-13 11:42:43.123 Info: text"},
      {wxLOG_Status, false, "2026-12-13 11:42:43.123 Notice: text"},
      {wxLOG_Debug, false, "2026-12-13 11:42:43.123 Debug: text"},
      {wxLOG_FatalError, false, "2026-12-13 11:42:43.123 Critical: text"},
      {wxLOG_Error, true, "<3>Error: text"},
      {wxLOG_Warning, true, "<4>Warning: text"},
      {wxLOG_Info, true, "<6>Info: text"},
      {wxLOG_Debug, true, "<7>Debug: text"},
  };
  for (const Case& c : cases) {
    // A fixed stamp is passed, so the expected lines do not depend on the clock.
    EXPECT_EQ(wxLogStderrStamped::FormatLine(c.level, "text", c.journal, "2026-12-13 11:42:43.123"),
              c.line);
  }
}

TEST(WxLogStderr, JournalStreamMustNameTheDescriptorsFile) {
  char path[] = "/tmp/tilo-journal-XXXXXX";
  // A real file gives a device and inode that fstat on the same descriptor reports back.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  struct stat status {};
  ASSERT_EQ(fstat(fd, &status), 0);
  std::string same = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  // Inode plus one names a different file on the same device, so it must not match.
  std::string other = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
  EXPECT_TRUE(wxLogStderrStamped::IsJournalStream(same.c_str(), fd));
  EXPECT_FALSE(wxLogStderrStamped::IsJournalStream(other.c_str(), fd));
  EXPECT_FALSE(wxLogStderrStamped::IsJournalStream(nullptr, fd));
  // The empty string gives sscanf no conversions.
  EXPECT_FALSE(wxLogStderrStamped::IsJournalStream("", fd));
  // A trailing character makes sscanf convert three items and is refused.
  EXPECT_FALSE(wxLogStderrStamped::IsJournalStream((same + "x").c_str(), fd));
  // An invalid descriptor fails fstat, so even a matching pair gives false.
  EXPECT_FALSE(wxLogStderrStamped::IsJournalStream(same.c_str(), -1));
  close(fd);
  unlink(path);
}

}  // namespace
