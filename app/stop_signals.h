// The signals that stop the service when it is not waiting for a key: the daemon and the
// foreground mode for supervisors share them.
//
// libdaemon turns each caught signal into a number on one descriptor, so nothing runs in a signal
// handler of the service's own; the main thread reads the numbers in WaitForStopSignal. SIGINT,
// SIGTERM and SIGQUIT stop the service; SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM, whose default action
// would end it without its stop sequence, are logged as a warning and otherwise ignored.
// Main thread only.
#pragma once

// The name the service logs under (syslog identifier) and names its PID file after. Peers and
// scripts rely on it.
inline constexpr char kServiceIdent[] = "dividevezor";

// Installs the handlers of every signal above; false (errno set) when libdaemon could not.
bool CatchStopSignals();
// Blocks until a stop signal arrives ("Received signal N, Exiting...") or the wait itself fails;
// either way the caller stops. REQUIRES: CatchStopSignals succeeded.
void WaitForStopSignal();
// Restores the signals' default handling.
void ReleaseStopSignals();
