#include "app/daemon_mode.h"

#include <errno.h>
#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "app/wx_log_syslog.h"
#include "core/core.h"

namespace {

const char kDaemonIdent[] = "dividevezor";
const int kStartupWaitSeconds = 60;

enum StartupCode { kStarted = 0, kNoPidFile = 1, kNoSignalHandlers = 2, kCoreDidNotStart = 3 };

int RunLauncher() {
  int code = daemon_retval_wait(kStartupWaitSeconds);
  if (code < 0) {
    wxLogError(_("Timeout waiting for service to signal that it is running."));
    wxLogError(
        _("Please verify that the service is responding by connecting to it with a client."));
    return 255;
  }
  if (code != 0) {
    wxLogError("Daemon returned %i", code);
  }
  return code;
}

// Blocks until a stop signal arrives or the wait itself fails; either way the caller stops.
void WaitForStopSignal() {
  int fd = daemon_signal_fd();
  fd_set watched;
  FD_ZERO(&watched);
  FD_SET(fd, &watched);
  for (;;) {
    fd_set ready = watched;
    if (select(FD_SETSIZE, &ready, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) {
        continue;
      }
      wxLogSysError("select() failed.");
      return;
    }
    if (!FD_ISSET(fd, &ready)) {
      continue;
    }
    int sig = daemon_signal_next();
    if (sig <= 0) {
      wxLogSysError("daemon_signal_next() failed.");
      return;
    }
    if (sig == SIGINT || sig == SIGQUIT || sig == SIGTERM) {
      wxLogMessage("Received signal %i, Exiting...", sig);
      return;
    }
    wxLogWarning("Received signal %i but did nothing with it.", sig);
  }
}

int RunDaemonChild(Core& core, const wxFileName& executable) {
  umask(022);
  wxSetWorkingDirectory(executable.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE));
  // Nothing else refers to the default target it replaces.
  delete wxLog::SetActiveTarget(new wxLogSyslog(kDaemonIdent));

  if (daemon_pid_file_create() < 0) {
    wxLogSysError("Could not create PID file");
    daemon_retval_send(kNoPidFile);
  }
  // Without signal handlers there is no valid descriptor to wait on and no way to be stopped
  // cleanly, so the child goes straight to the stop sequence.
  bool signalsReady = daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, 0) >= 0;
  if (!signalsReady) {
    wxLogSysError("Could not register signal handlers");
    daemon_retval_send(kNoSignalHandlers);
  } else if (!core.Start()) {
    wxLogSysError("Service routine did not start.");
    daemon_retval_send(kCoreDidNotStart);
  } else {
    wxLogMessage("Successfully started");
    daemon_retval_send(kStarted);
    WaitForStopSignal();
  }

  core.Stop();
  daemon_signal_done();
  daemon_pid_file_remove();
  wxLogMessage("Done");
  return 0;
}

}  // namespace

int RunDaemonMode(Core& core, const wxFileName& executable) {
  daemon_pid_file_ident = kDaemonIdent;
  daemon_log_ident = kDaemonIdent;  // libdaemon's own messages go to syslog under the same name
  daemon_retval_init();
  pid_t pid = daemon_fork();
  if (pid < 0) {
    int error = errno;
    daemon_retval_done();
    return error;
  }
  if (pid > 0) {
    return RunLauncher();
  }
  return RunDaemonChild(core, executable);
}
