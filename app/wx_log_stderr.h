// A wxWidgets log target that writes every record to standard error as one line an operator can
// read later: the local date and time to the millisecond, the level's name, then the text as it
// stands (never used as a format):
//
//   2026-12-13 11:42:43.123 Info: plugin a.so loaded: ID 0x00010001 in 3 ms
//   2026-12-13 11:42:43.125 Error: plugin b.so load returned 0 error 5
//
// When standard error is the journal's stream (systemd sets JOURNAL_STREAM to its device and
// inode), the journal adds the time itself and reads a priority from a "<N>" prefix
// (sd-daemon(3)); the line is then "<3>Error: ...". Levels name the syslog priorities of
// wxLogSyslog::PriorityForLevel, so both targets agree on what a record's level is.
//
// Used in the foreground mode for supervisors (-f) and by --check-config, which the unit runs
// before the start: there the lines go to a journal or a supervisor's log file, read later. The
// console mode (-d) and the daemon's launcher keep the library's own wxLogStderr and its lines
// ("HH:MM:SS: Error: text"), which scripts read.
//
// Any thread may log through it; each record is one write of one line.
#pragma once

#include <wx/log.h>

#include <string>

class wxLogStderrStamped : public wxLog {
 public:
  // Looks once whether standard error is the journal's stream.
  wxLogStderrStamped();

  // The line written for a record (without the final newline), given the time stamp to use;
  // exposed for tests.
  static std::string FormatLine(wxLogLevel level, const std::string& text, bool journal,
                                const std::string& stamp);
  // True when `journalStream` ("DEVICE:INODE", as systemd sets JOURNAL_STREAM) names the file
  // open on descriptor `fd`.
  static bool IsJournalStream(const char* journalStream, int fd);

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  const bool m_journal;  // constant after construction
};
