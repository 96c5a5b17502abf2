// Tells a service manager (systemd, or any supervisor that speaks its readiness protocol) how the
// start and the stop go. The manager hands the service the address of its datagram socket in the
// environment variable NOTIFY_SOCKET (a path, or an abstract name written with a leading '@');
// without it nothing happens: the service runs the same with or without a manager.
//
// A message never holds the service up. It is sent without blocking; when the manager's socket
// has no room (a manager that does not read it), the service waits for room at most
// kNotifyWaitMilliseconds, then gives the message up. The first message that cannot be
// delivered, for whatever reason, is logged as a warning; later ones are tried without waiting
// and without a word.
//
// Main thread, except NotifyServiceManagerAtOnce.
#pragma once

#include <string>

inline constexpr int kNotifyWaitMilliseconds = 5000;

// Sends `state`, newline-separated assignments such as "READY=1" or "STOPPING=1".
void NotifyServiceManager(const char* state);

// "RELOADING=1" with the monotonic time now ("MONOTONIC_USEC=..."), as a manager expects it at
// the beginning of a reload; READY=1 ends the reload.
std::string ReloadingMessage();

// Sends `state` without waiting and without a word when it cannot: for the watchdog's keep-alive
// pings, which the next one replaces. True when the manager took it. Any thread.
bool NotifyServiceManagerAtOnce(const char* state);
