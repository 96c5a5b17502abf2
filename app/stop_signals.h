// The signals that stop the service when it is not waiting for a key: the daemon and the
// foreground mode for supervisors share them.
//
// libdaemon turns each caught signal into a number on one descriptor, so nothing runs in a signal
// handler of the service's own; the main thread reads the numbers in WaitForStopSignal. SIGINT,
// SIGTERM and SIGQUIT stop the service; SIGHUP reloads the plug-in table (the caller's reload,
// run on the main thread between two waits, so one at a time and never during the start or the
// stop); SIGUSR1, SIGUSR2 and SIGALRM, whose default action would end it without its stop
// sequence, are logged as a warning and otherwise ignored.
// Main thread only.
#pragma once

#include <functional>

// The name the service logs under (syslog identifier) and names its PID file after. Peers and
// scripts rely on it.
inline constexpr char kServiceIdent[] = "dividevezor";

// Installs the handlers of every signal above; false (errno set) when libdaemon could not.
bool CatchStopSignals();
// Blocks until a stop signal arrives ("Received signal N, Exiting...") or the wait itself fails;
// either way the caller stops. Each SIGHUP meanwhile runs `reload` ("Received signal 1,
// reloading"). REQUIRES: CatchStopSignals succeeded.
void WaitForStopSignal(const std::function<void()>& reload);
// The signal descriptor's next signal, once it is readable; 0 when reading it failed (logged).
int NextCaughtSignal();
// Restores the signals' default handling.
void ReleaseStopSignals();
