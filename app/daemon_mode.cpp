#include "app/daemon_mode.h"

#include <errno.h>
#include <fcntl.h>
#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <string>

#include "app/instance_guard.h"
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

// How long an instance waits for another one to finish looking at or writing the PID file. Only
// instances of the service can hold the lock, each for the few system calls that read or write
// the file, so running out of this time means something is badly wrong.
const int kPidFileLockWaitMilliseconds = 5000;

std::string PidFilePath() {
  const char* file = daemon_pid_file_proc();
  return file != nullptr ? file : "";
}

// The PID file is shared by every instance of the service on the machine. Instances look at it,
// create it and remove it only while they hold an exclusive lock, so two starts at once cannot
// both find it free, and none takes the file of another, still being written, for a leftover.
//
// The lock is on a file of its own beside the PID file ("dividevezor.pid.lock", mode 0600, never
// removed), which no other user can open: a lock on anything others may open (the PID file's
// directory, or the world-readable PID file, on which libdaemon's own functions wait without a
// bound) would let any local user hold up every start and stop. The wait is bounded all the same.
class PidFileLock {
 public:
  PidFileLock() {
    std::string path = PidFilePath() + ".lock";
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (m_fd < 0) {
      // The directory takes no file (read-only, not this user's): nor will it take the PID file,
      // which then fails on its own, so there is nothing to coordinate.
      return;
    }
    struct stat status;
    if (fstat(m_fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0) {
      // Made by someone else (in a directory others may write to): not a lock only this
      // service's user can hold.
      m_refused = EPERM;
    } else {
      m_refused = AcquireWithin(kPidFileLockWaitMilliseconds);
    }
    if (m_refused != 0) {
      wxLogSysError(m_refused, "Could not lock the PID file through %s", path);
    }
  }
  ~PidFileLock() {
    if (m_fd >= 0) {
      close(m_fd);  // releases the lock
    }
  }
  PidFileLock(const PidFileLock&) = delete;
  PidFileLock& operator=(const PidFileLock&) = delete;

  // Not 0 when the lock file exists but could not be locked (logged): the PID file must not be
  // touched, as another instance may be at it.
  int refused() const { return m_refused; }

 private:
  int AcquireWithin(int milliseconds) {
    for (int waited = 0;; waited += kRetryMilliseconds) {
      if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
        return 0;
      }
      if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= milliseconds) {
        return errno;
      }
      usleep(kRetryMilliseconds * 1000);
    }
  }

  static const int kRetryMilliseconds = 10;
  int m_fd = -1;
  int m_refused = 0;
};

// What the PID file says, read without any lock on the file itself (others may lock it).
struct PidFileContent {
  bool exists = false;
  bool number = false;  // it holds a decimal number that fits a process ID
  pid_t pid = 0;
};

PidFileContent ReadPidFile(const std::string& path) {
  PidFileContent content;
  // Without blocking: whatever someone put at the path (a FIFO) cannot hold the start up.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      daemon_log(LOG_WARNING, "Failed to open PID file: %s", strerror(errno));
    }
    return content;
  }
  content.exists = true;
  char text[256];
  struct stat status;
  ssize_t length = -1;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    length = read(fd, text, sizeof text - 1);
  }
  close(fd);
  if (length < 0) {
    return content;  // not a number
  }
  text[length] = '\0';
  text[strcspn(text, "\r\n")] = '\0';
  // Read as libdaemon reads it, so that a file it accepts means the same here.
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  content.number = errno == 0 && end != nullptr && *end == '\0' &&
                   static_cast<long>(static_cast<pid_t>(value)) == value;
  content.pid = static_cast<pid_t>(value);
  return content;
}

// The live process, other than this one, that the PID file names; -1 when there is none. A file
// that is not a number, or names a process that is gone, is removed with libdaemon's warnings.
// One that names no process at all (empty, "0", "-1", any number below 1; libdaemon takes some
// of these for "no other instance" and then cannot create its own) or this very process (PIDs
// repeat, for instance in a container started afresh) is a leftover too and is removed here.
// A process that exists but may not be signalled by this user counts as running.
// REQUIRES: a PidFileLock is held.
pid_t OtherInstance() {
  std::string path = PidFilePath();
  PidFileContent content = ReadPidFile(path);
  if (!content.exists) {
    return -1;
  }
  if (!content.number) {
    daemon_log(LOG_WARNING, "PID file corrupt, removing. (%s)", path.c_str());
  } else if (content.pid <= 0 || content.pid == getpid()) {
    wxLogWarning("Removing the leftover PID file %s", path);
  } else if (kill(content.pid, 0) != 0 && errno != EPERM) {
    daemon_log(LOG_WARNING, "Process %lu died: %s; trying to remove PID file. (%s)",
               static_cast<unsigned long>(content.pid), strerror(errno), path.c_str());
  } else {
    return content.pid;
  }
  unlink(path.c_str());
  return -1;
}

// Writes this process's ID in libdaemon's form ("1234\n", mode 0644) to a file that must not
// exist yet. Returns 0 or the error number.
int CreatePidFile() {
  std::string path = PidFilePath();
  mode_t previous = umask(022);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  int error = fd < 0 ? errno : 0;
  umask(previous);
  if (fd < 0) {
    daemon_log(LOG_ERR, "open(%s): %s", path.c_str(), strerror(error));
    return error;
  }
  char text[32];
  int length = snprintf(text, sizeof text, "%lu\n", static_cast<unsigned long>(getpid()));
  if (write(fd, text, static_cast<size_t>(length)) != length) {
    error = errno != 0 ? errno : EIO;
    daemon_log(LOG_WARNING, "write(): %s", strerror(error));
    unlink(path.c_str());
  }
  close(fd);
  return error;
}

struct PidFileClaim {
  bool created = false;
  pid_t otherInstance = -1;  // a live instance holds the file: this one must not run
  int lockRefused = 0;       // the lock could not be had: this one must not run either
  int error = 0;             // why the file could not be created
};

// Creates the PID file for this process unless a live instance holds it; a leftover one is
// replaced.
PidFileClaim ClaimPidFile() {
  PidFileLock lock;
  PidFileClaim claim;
  claim.lockRefused = lock.refused();
  if (claim.lockRefused != 0) {
    return claim;
  }
  claim.otherInstance = OtherInstance();
  if (claim.otherInstance > 0) {
    return claim;
  }
  claim.error = CreatePidFile();
  claim.created = claim.error == 0;
  return claim;
}

// Removes the PID file if it still names this process. One that names another process now (an
// operator removed ours and another instance started) is not ours to remove. Takes no lock, so
// that nothing can hold up the stop: while this process lives, no other instance removes or
// replaces a file that names it, so the file read here is the one removed.
void ReleasePidFile() {
  std::string path = PidFilePath();
  PidFileContent content = ReadPidFile(path);
  if (!content.exists || !content.number) {
    return;
  }
  if (content.pid == getpid()) {
    unlink(path.c_str());
  } else if (content.pid > 0) {
    wxLogWarning("PID file %s names process %i now, not this one; left in place", path,
                 static_cast<int>(content.pid));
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

// True when `holder` (of the guard `name`) is an instance of the service; its PID goes to
// `running`. A name held by a stranger counts for nothing but a warning.
bool HeldByAnInstance(const InstanceGuard::Holder& holder, const std::string& name,
                      pid_t* running) {
  if (!holder.held) {
    return false;
  }
  if (holder.instance) {
    *running = holder.pid;
    return true;
  }
  // Anyone may take an abstract name: a stranger's claim must not keep the service from
  // starting, so only the PID file tells then.
  if (holder.pid > 0) {
    wxLogWarning(
        "The instance guard @%s is held by process %i of user %lu, not the service's; "
        "ignored",
        wxString::FromUTF8(name), static_cast<int>(holder.pid),
        static_cast<unsigned long>(holder.uid));
  } else {
    wxLogWarning(
        "The instance guard @%s is held by a process that does not say who it is; "
        "ignored",
        wxString::FromUTF8(name));
  }
  return false;
}

void LogAlreadyRunning(pid_t running) {
  if (running > 0) {
    wxLogError("Daemon already running on PID %i", static_cast<int>(running));
  } else {
    wxLogError("Daemon already running");
  }
}

int RunDaemonChild(Core& core, const wxFileName& executable, OperatorEndpoint* endpoint) {
  // Descriptors the launcher inherited (a lock held by the script that started it, a file its
  // caller forgot to close) are not the daemon's: kept, they would stay open, and locks held, for
  // its whole life. Only the endpoint's socket, opened by the service before the fork, stays
  // (libdaemon keeps its own start-up pipe, and 0 to 2, which it set to /dev/null).
  daemon_close_all(endpoint != nullptr ? endpoint->Descriptor() : -1, -1);
  umask(022);
  wxSetWorkingDirectory(executable.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE));
  // Nothing else refers to the default target it replaces.
  delete wxLog::SetActiveTarget(new wxLogSyslog(kServiceIdent));

  // Held for the daemon's whole life, PID file or not: whatever failed in this start, a second
  // one is refused while this daemon runs. Taken first, so that of starts racing each other
  // exactly one gets past this point.
  const std::string guardName = DaemonGuardName(PidFilePath());
  InstanceGuard guard(guardName);
  pid_t guardHolder = -1;
  if (!guard.Taken() && HeldByAnInstance(guard.holder(), guardName, &guardHolder)) {
    LogAlreadyRunning(guardHolder);
    daemon_retval_send(kNoPidFile);
    return 0;
  }
  if (!guard.Taken() && !guard.holder().held) {
    wxLogSysError(guard.error(),
                  "Could not take the instance guard @%s; only the PID file keeps a "
                  "second daemon from starting",
                  wxString::FromUTF8(guardName));
  }

  PidFileClaim pidFile = ClaimPidFile();
  if (pidFile.otherInstance > 0 || pidFile.lockRefused != 0) {
    // Started at the same moment as another instance, and lost (or unable to tell, the lock
    // being out of reach): it leaves before anything of its own runs; the launcher reports the
    // PID file's code.
    if (pidFile.otherInstance > 0) {
      LogAlreadyRunning(pidFile.otherInstance);
    }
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
    WaitForStopSignal([&core] { core.Reload(); });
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
    if (lock.refused() != 0) {
      return kNoPidFile;
    }
    running = OtherInstance();
  }
  // A daemon that runs without its PID file (it could not create it, or the file was removed)
  // still holds its guard.
  const std::string guardName = DaemonGuardName(PidFilePath());
  if (running > 0 || HeldByAnInstance(InstanceGuard::Probe(guardName), guardName, &running)) {
    LogAlreadyRunning(running);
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
