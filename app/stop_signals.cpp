/*
 * Has libdaemon catch the stop, reload and ignored signals, then blocks the main thread on its
 * signal descriptor and acts on each signal number it reads.
 */
#include "app/stop_signals.h"

#include <errno.h>
#include <libdaemon/dsignal.h>
#include <signal.h>
#include <sys/select.h>
#include <wx/log.h>

bool CatchStopSignals() {
  return daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, 0) >= 0;
}

void WaitForStopSignal(const std::function<void()>& reload) {
  int fd = daemon_signal_fd();
  fd_set watched;
  FD_ZERO(&watched);
  FD_SET(fd, &watched);
  for (;;) {
    fd_set ready = watched;
    // No timeout is given, so this blocks until a signal is readable; an interrupted select is
    // simply retried.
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
    int sig = NextCaughtSignal();
    // A failed read ends the wait the same way a stop signal does, so the caller stops.
    if (sig <= 0) {
      return;
    }
    if (sig == SIGINT || sig == SIGQUIT || sig == SIGTERM) {
      wxLogMessage("Received signal %i, Exiting...", sig);
      return;
    }
    if (sig == SIGHUP) {
      wxLogMessage("Received signal %i, reloading", sig);
      reload();
      continue;
    }
    wxLogWarning("Received signal %i but did nothing with it.", sig);
  }
}

int NextCaughtSignal() {
  int sig = daemon_signal_next();
  if (sig <= 0) {
    wxLogSysError("daemon_signal_next() failed.");
    return 0;
  }
  return sig;
}

void ReleaseStopSignals() {
  daemon_signal_done();
}
