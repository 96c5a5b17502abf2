// Daemon mode: the service detaches into the background with libdaemon.
//
// The launching parent waits up to 60 s for the child's first start-up code and exits with it
// (0 started, 1 no PID file, 2 no signal handlers, 3 the Core did not start; 255 when no code
// came; the system error number when the fork failed). The detached child sets umask 022, returns
// to the executable's directory, logs to syslog as "dividevezor", writes libdaemon's PID file for
// that identifier, starts the Core, waits for SIGINT, SIGTERM or SIGQUIT on libdaemon's signal
// descriptor, stops the Core, removes the PID file and exits with 0.
//
// Runs on the main thread, before the Core has any thread of its own (the fork needs that).
#pragma once

#include <wx/filename.h>

class Core;

// Returns the exit status of whichever process returns: the launcher or the daemon child.
int RunDaemonMode(Core& core, const wxFileName& executable);
