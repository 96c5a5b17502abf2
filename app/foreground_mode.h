// Foreground mode for supervisors (-f/--foreground): systemd with Type=notify, runit, s6,
// containers. The service stays the process it was started as: no fork, no PID file (the
// supervisor knows the process), standard input ignored (a supervisor often leaves it closed or
// at its end). It logs to standard error, or to syslog as "dividevezor" when asked; asked for
// syslog where no system logger listens on /dev/log (the C library would drop every record), it
// says so once on standard error and logs there instead. A second foreground instance in the same
// directory (see instance_guard.h) logs a warning naming the first one's PID and runs on. It stops
// on SIGTERM, SIGINT or SIGQUIT through the whole stop sequence (every plug-in gets Close and
// Unload) and exits with 0; SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM are logged and ignored, as in
// daemon mode. With NOTIFY_SOCKET set it tells the manager READY=1 once the start is complete and
// STOPPING=1 when the stop begins. The operator endpoint, when there is one, answers from before
// the start until after the stop.
//
// Runs on the main thread.
#pragma once

class Core;
class OperatorEndpoint;

// Returns the exit status: 0 after a stop by signal; 2 when the signal handlers could not be
// installed, kEndpointUnavailable when `endpoint` (null: none) could not serve (the Core is not
// started then).
int RunForegroundMode(Core& core, bool logToSyslog, OperatorEndpoint* endpoint);
