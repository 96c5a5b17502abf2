// Tells a service manager (systemd, or any supervisor that speaks its readiness protocol) how the
// start and the stop go. The manager hands the service the address of its datagram socket in the
// environment variable NOTIFY_SOCKET; without it, or when the manager cannot be reached, nothing
// happens: the service runs the same with or without a manager.
//
// Built into the executable only, so that the rest of the service, its tests and its tools do not
// depend on libsystemd. Main thread.
#pragma once

// Sends `state`, newline-separated assignments such as "READY=1" or "STOPPING=1". The socket
// stays known for later calls.
void NotifyServiceManager(const char* state);
