#include "app/daemon_mode.h"

#include <errno.h>
#include <fcntl.h>
#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <string>

#include "app/operator_endpoint.h"
#include "app/stop_signals.h"
#include "app/wx_log_syslog.h"
#include "core/core.h"

namespace {

const int kStartupWaitSeconds = 60;

enum StartupCode {
  kStarted = 0,
  kNoPidFile = 1,
  kNoSignalHandlers = 2,
  kNoEndpoint = kEndpointUnavailable
};

// The PID file is shared by every instance of the service on the machine. Instances look at it,
// create it and remove it only while they hold an exclusive lock on its directory, so two starts
// at once cannot both find it free, and none takes the file of another, still being written, for
// a leftover. (libdaemon's own lock is on the file and is held only while it writes the number.)
class PidFileLock {
 public:
  PidFileLock() {
    const char* file = daemon_pid_file_proc();
    std::string path = file != nullptr ? file : "";
    std::string directory = path.substr(0, path.find_last_of('/') + 1);
    m_fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (m_fd >= 0 && flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~PidFileLock() {
    if (m_fd >= 0) {
      close(m_fd);  // releases the lock
    }
  }
  PidFileLock(const PidFileLock&) = delete;
  PidFileLock& operator=(const PidFileLock&) = delete;

 private:
  int m_fd = -1;
};

// The live process, other than this one, that the PID file names; -1 when there is none. A file
// that names a process that is gone, or is not a number, is removed by libdaemon (which logs a
// warning naming the file). One that names this very process (PIDs repeat, for instance in a
// container started afresh) or is empty (its writer died before writing) is a leftover too and
// is removed here. REQUIRES: a PidFileLock is held.
pid_t OtherInstance() {
  pid_t named = daemon_pid_file_is_running();
  if (named == 0 || named == getpid()) {
    wxLogWarning("Removing the leftover PID file %s", daemon_pid_file_proc());
    daemon_pid_file_remove();
    return -1;
  }
  return named;
}

struct PidFileClaim {
  bool created = false;
  pid_t otherInstance = -1;  // a live instance holds the file: this one must not run
  int error = 0;             // why the file could not be created
};

// Creates the PID file for this process unless a live instance holds it; a leftover one is
// replaced.
PidFileClaim ClaimPidFile() {
  PidFileLock lock;
  PidFileClaim claim;
  claim.otherInstance = OtherInstance();
  if (claim.otherInstance > 0) {
    return claim;
  }
  claim.created = daemon_pid_file_create() == 0;
  claim.error = errno;
  return claim;
}

// Removes the PID file if it still names this process. One that names another process now (an
// operator removed ours and another instance started) is not ours to remove.
void ReleasePidFile() {
  PidFileLock lock;
  pid_t named = daemon_pid_file_is_running();
  if (named == getpid()) {
    daemon_pid_file_remove();
  } else if (named > 0) {
    wxLogWarning("PID file %s names process %i now, not this one; left in place",
                 daemon_pid_file_proc(), static_cast<int>(named));
  }
}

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

int RunDaemonChild(Core& core, const wxFileName& executable, OperatorEndpoint* endpoint) {
  umask(022);
  wxSetWorkingDirectory(executable.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE));
  // Nothing else refers to the default target it replaces.
  delete wxLog::SetActiveTarget(new wxLogSyslog(kServiceIdent));

  PidFileClaim pidFile = ClaimPidFile();
  if (pidFile.otherInstance > 0) {
    // Started at the same moment as another instance, and lost: it leaves before anything of its
    // own runs; the launcher reports the PID file's code.
    wxLogError("Daemon already running on PID %i", static_cast<int>(pidFile.otherInstance));
    daemon_retval_send(kNoPidFile);
    return 0;
  }
  if (!pidFile.created) {
    wxLogSysError(pidFile.error, "Could not create PID file");
    daemon_retval_send(kNoPidFile);
  }
  // Besides the stop signals, the ones whose default action would end the service without its
  // stop sequence and that an operator or a plug-in may well send are caught, logged and
  // otherwise ignored. (SIGPIPE is ignored process-wide before either run mode begins.)
  // Without signal handlers there is no valid descriptor to wait on and no way to be stopped
  // cleanly, so the child goes straight to the stop sequence.
  if (!CatchStopSignals()) {
    wxLogSysError("Could not register signal handlers");
    daemon_retval_send(kNoSignalHandlers);
  } else if (endpoint != nullptr && !endpoint->Serve()) {
    daemon_retval_send(kNoEndpoint);
  } else {
    core.Start();
    core.LogStartSummary();
    wxLogMessage("Successfully started");
    daemon_retval_send(kStarted);
    WaitForStopSignal();
  }

  core.Stop();
  if (endpoint != nullptr) {
    endpoint->Close();
  }
  ReleaseStopSignals();
  if (pidFile.created) {
    ReleasePidFile();
  }
  wxLogMessage("Done");
  return 0;
}

}  // namespace

int RunDaemonMode(Core& core, const wxFileName& executable, OperatorEndpoint* endpoint) {
  daemon_pid_file_ident = kServiceIdent;
  daemon_log_ident = kServiceIdent;  // libdaemon's own messages go to syslog under the same name
  // Refused here already, so the one who starts it reads why; the daemon child asks again (under
  // the lock, when it creates the file) for a start that raced this one.
  pid_t running = -1;
  {
    PidFileLock lock;
    running = OtherInstance();
  }
  if (running > 0) {
    wxLogError("Daemon already running on PID %i", static_cast<int>(running));
    return kNoPidFile;
  }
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
  return RunDaemonChild(core, executable, endpoint);
}
