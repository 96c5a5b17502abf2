/*
 * Formats each wxWidgets record as one line and writes it to standard error, prefixed with a local
 * millisecond stamp or, when standard error is the journal's stream, with a "<N>" priority. The
 * journal check is made once at construction from JOURNAL_STREAM and kept in m_journal. FormatLine
 * takes the stamp as an argument so it can be tested without a clock; DoLogRecord supplies
 * LocalStamp only when not writing to the journal.
 */
#include "app/wx_log_stderr.h"

#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "app/wx_log_syslog.h"
#include "runtime/file_names.h"

namespace {

// Takes syslog priorities, not wx levels; LOG_INFO and any unknown value fall to "Info".
const char* LevelName(int priority) {
  switch (priority) {
    case LOG_EMERG:
      return "Emergency";
    case LOG_ALERT:
      return "Alert";
    case LOG_CRIT:
      return "Critical";
    case LOG_ERR:
      return "Error";
    case LOG_WARNING:
      return "Warning";
    case LOG_NOTICE:
      return "Notice";
    case LOG_DEBUG:
      return "Debug";
    default:
      return "Info";
  }
}

std::string LocalStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[40];
  // The date and time fill 19 characters, leaving room in the 40 bytes for the milliseconds
  // appended next.
  size_t length = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // tv_nsec 5123456 gives 5, printed as ".005" by the zero padding.
  snprintf(stamp + length, sizeof stamp - length, ".%03ld",
           static_cast<long>(now.tv_nsec / 1000000));
  return stamp;
}

}  // namespace

wxLogStderrStamped::wxLogStderrStamped()
    : m_journal(IsJournalStream(getenv("JOURNAL_STREAM"), STDERR_FILENO)) {}

bool wxLogStderrStamped::IsJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) {
    return false;
  }
  uintmax_t device = 0;
  uintmax_t inode = 0;
  char rest = 0;
  // Exactly two conversions means nothing follows the inode; a trailing character is read by %c
  // and makes the count three.
  if (sscanf(journalStream, "%ju:%ju%c", &device, &inode, &rest) != 2) {
    return false;
  }
  struct stat status {};
  // A closed or invalid descriptor fails fstat and yields false.
  return fstat(fd, &status) == 0 && static_cast<uintmax_t>(status.st_dev) == device &&
         static_cast<uintmax_t>(status.st_ino) == inode;
}

std::string wxLogStderrStamped::FormatLine(wxLogLevel level, const std::string& text, bool journal,
                                           const std::string& stamp) {
  int priority = wxLogSyslog::PriorityForLevel(level);
  std::string line;
  if (journal) {
    // Error maps to priority 3, giving "<3>Error: text".
    line = "<" + std::to_string(priority) + ">";
  } else {
    line = stamp + " ";
  }
  return line + LevelName(priority) + ": " + text;
}

void wxLogStderrStamped::DoLogRecord(wxLogLevel level, const wxString& msg,
                                     const wxLogRecordInfo&) {
  // UTF-8, except that the bytes of a file name that is not UTF-8 pass through as they are.
  std::string line = FormatLine(level, std::string(msg.mb_str(FileNameConv()).data()), m_journal,
                                m_journal ? std::string() : LocalStamp());
  line += '\n';
  // One write per record, so lines of several threads never interleave.
  size_t written = 0;
  while (written < line.size()) {
    // A partial write continues from where it stopped; an interrupted one is retried, and any
    // other failure or a zero write gives up.
    ssize_t n = write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // nowhere to report it: standard error is where reports go
    }
    written += static_cast<size_t>(n);
  }
}
