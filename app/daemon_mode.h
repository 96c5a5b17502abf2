// Daemon mode: the service detaches into the background with libdaemon.
//
// The launching parent waits up to 60 s for the child's first start-up code and exits with it
// (0 started, 1 no PID file, 2 no signal handlers, 3 the operator endpoint could not serve; 255
// when no code came; the system error number when the fork failed). The operator endpoint, when
// there is one, serves in the child (threads do not survive the fork) from before the Core's
// start until after its stop. The detached child sets umask 022, returns to the executable's
// directory, logs to syslog as "dividevezor", writes libdaemon's PID file for
// that identifier, starts the Core, waits for SIGINT, SIGTERM or SIGQUIT on libdaemon's signal
// descriptor (SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM are logged and ignored), stops the Core,
// removes the PID file and exits with 0.
//
// The detached child first closes every descriptor it inherited from whoever started the
// launcher (0 to 2 are on /dev/null; the operator endpoint's socket stays).
//
// The PID file belongs to one live instance. A PID file whose process is gone (or that holds no
// number, or a number below 1, or this process's own) is a leftover and is replaced. One that
// names another live process means the service already runs: the launcher says so and exits with
// 1 without starting a daemon (a start that raced another one finds out in the child, which ends
// at once and sends 1). A PID file that could not be created is not removed at the stop, nor one
// that names another process by then. Instances look at and write the PID file under a lock on a
// file that only the service's user can open, waited for a bounded time; the stop takes no lock,
// so no other user can hold a start or a stop up.
//
// Besides the PID file, the daemon child holds an instance guard for its whole life (see
// instance_guard.h; its name is the PID file's path), taken before it looks at the PID file. A
// daemon that runs on without a PID file (its directory is not writable by the service's user,
// say) thus still refuses a second start: the launcher, or a child that raced another one, finds
// the guard held by an instance and reports "Daemon already running on PID N" with status 1, and
// no second daemon runs. A guard held by a stranger (another user, who may take any such name) is
// reported and ignored.
//
// Runs on the main thread, before the Core has any thread of its own (the fork needs that).
#pragma once

#include <wx/filename.h>

class Core;
class OperatorEndpoint;

// Returns the exit status of whichever process returns: the launcher or the daemon child.
// `endpoint`: null when none was asked for.
int RunDaemonMode(Core& core, const wxFileName& executable, OperatorEndpoint* endpoint);
