// Where the operator endpoint listens: the value of --metrics, parsed, and the listening socket
// opened on it. The socket is opened at once, before the service forks or starts anything, so
// that an address in use or not allowed is reported to whoever started the service, and the
// service does not start.
//
// Accepted forms (numeric addresses only: no name is looked up while the service starts):
//   9464                the loopback interface, 127.0.0.1:9464
//   127.0.0.1:9464      an IPv4 address and a port
//   [::1]:9464          an IPv6 address in brackets and a port
// Port 0 lets the system choose a free port; ListenerAddress says which. Pure functions and a
// socket of the caller's; any thread.
#pragma once

#include <sys/socket.h>

#include <string>

struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// False, with the reason in `error`, when `text` is none of the accepted forms.
bool ParseListenAddress(const std::string& text, ListenAddress* parsed, std::string* error);

// A listening TCP socket (close-on-exec, non-blocking) bound to `where`; -1 with the reason in
// `error` (for instance "Address already in use"). The caller closes it.
int OpenListener(const ListenAddress& where, std::string* error);

// The address a socket is bound to, as "127.0.0.1:9464" or "[::1]:9464"; empty if unknown.
std::string ListenerAddress(int fd);
