#include "app/wx_log_syslog.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "runtime/file_names.h"

wxLogSyslog::wxLogSyslog(const char* ident) : m_ident(ident != nullptr ? ident : "") {
  openlog(m_ident.c_str(), LOG_PID | LOG_CONS, LOG_DAEMON);
}

wxLogSyslog::~wxLogSyslog() {
  closelog();
}

int wxLogSyslog::PriorityForLevel(wxLogLevel level) {
  switch (level) {
    case wxLOG_FatalError:
      return LOG_CRIT;
    case wxLOG_Error:
      return LOG_ERR;
    case wxLOG_Warning:
      return LOG_WARNING;
    case wxLOG_Status:
      return LOG_NOTICE;
    case wxLOG_Debug:
    case wxLOG_Trace:
      return LOG_DEBUG;
    default:  // message, info, progress and user-defined levels
      return LOG_INFO;
  }
}

void wxLogSyslog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) {
  // libdaemon reopens and closes the process's connection for its own messages, which drops our
  // identifier and options; set them again for every record.
  openlog(m_ident.c_str(), LOG_PID | LOG_CONS, LOG_DAEMON);
  // UTF-8, except that the bytes of a file name that is not UTF-8 pass through as they are.
  syslog(PriorityForLevel(level), "%s", msg.mb_str(FileNameConv()).data());
}

int wxLogSyslog::LoggerUnreachable(const char* socketPath) {
  sockaddr_un address{};
  if (strlen(socketPath) >= sizeof address.sun_path) {
    return ENAMETOOLONG;
  }
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, socketPath);
  int error = 0;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return errno;
    }
    error = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    close(fd);
    if (error != EPROTOTYPE) {
      break;  // only a socket of the other type is worth another try
    }
  }
  return error;
}
