// A wxWidgets log target that writes every record to the system log: facility daemon, the
// process id on every line (LOG_PID), the system console when the logger cannot be reached
// (LOG_CONS). The record's text is written as it stands: no time stamp (syslog adds its own), no
// level prefix, never used as a format.
//
// Levels map to priorities as: fatal error -> LOG_CRIT, error -> LOG_ERR, warning ->
// LOG_WARNING, message -> LOG_INFO, status -> LOG_NOTICE, info -> LOG_INFO, debug and trace ->
// LOG_DEBUG, anything else (progress, user levels) -> LOG_INFO.
//
// openlog/closelog act on the process's one connection to the logger, so make at most one. The
// identifier and options are set again with every record, because libdaemon opens and closes
// that same connection under its own settings when it logs. Any thread may log through it; it
// has no state besides the identifier.
#pragma once

#include <wx/log.h>

#include <string>

class wxLogSyslog : public wxLog {
 public:
  // Opens the connection under `ident` (a null pointer gives the empty identifier).
  explicit wxLogSyslog(const char* ident);
  // Closes the connection, then releases the identifier, which the logger uses until then.
  ~wxLogSyslog() override;

  static int PriorityForLevel(wxLogLevel level);
  // 0 when a system logger listens on `socketPath` (as the C library reaches it: a datagram
  // socket, or a stream one), otherwise why not (an error number): the C library's syslog then
  // drops every record without a word.
  static int LoggerUnreachable(const char* socketPath = "/dev/log");

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  // Owned copy: the system logger keeps the pointer given to openlog.
  const std::string m_ident;
};
