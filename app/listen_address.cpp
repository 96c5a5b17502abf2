/*
 * Turns the --metrics text into a socket address, opens a listening TCP socket on it, and reads
 * back the address a socket is bound to. ParseListenAddress fills a ListenAddress, and
 * OpenListener passes its family and length straight to socket and bind. ListenerAddress formats
 * what getsockname reports, so its text parses again through ParseListenAddress.
 */
#include "app/listen_address.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// A decimal port 0-65535, nothing else.
bool ParsePort(const std::string& text, uint16_t* port) {
  // Only up to five digits pass, so strtoul never sees a sign, a space or a number too long to
  // range-check; "65536" passes here and is refused below.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  unsigned long value = strtoul(text.c_str(), nullptr, 10);
  if (value > 65535) {
    return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress* parsed, std::string* error) {
  std::string host = "127.0.0.1";
  std::string portText = text;
  bool v6 = false;
  // A leading bracket selects IPv6, and the closing bracket must be followed directly by a colon,
  // so "[::1]9464" and "[::1" are refused.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "an IPv6 address is written [address]:port";
      return false;
    }
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
    v6 = true;
  } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  uint16_t port = 0;
  if (!ParsePort(portText, &port)) {
    *error = "the port must be a number from 0 to 65535";
    return false;
  }
  *parsed = ListenAddress();
  if (v6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&parsed->address);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &address->sin6_addr) != 1) {
      *error = "\"" + host + "\" is not a numeric IPv6 address";
      return false;
    }
    // The length is that of the family's own structure, not of sockaddr_storage, as bind expects.
    parsed->length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&parsed->address);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address->sin_addr) != 1) {
      *error = "\"" + host + "\" is not a numeric IPv4 address (IPv6: [address]:port)";
      return false;
    }
    parsed->length = sizeof *address;
  }
  return true;
}

int OpenListener(const ListenAddress& where, std::string* error) {
  int fd = socket(where.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = strerror(errno);
    return -1;
  }
  // A restart right after a stop finds the port free although old connections linger.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (where.address.ss_family == AF_INET6) {
    // IPV6_V6ONLY keeps an IPv6 listener to IPv6 alone, so an address such as [::]:9464 does not
    // also take the IPv4 port.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&where.address), where.length) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    *error = strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

std::string ListenerAddress(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return std::string();
  }
  char host[INET6_ADDRSTRLEN] = "";
  if (bound.ss_family == AF_INET6) {
    const auto* address = reinterpret_cast<const sockaddr_in6*>(&bound);
    inet_ntop(AF_INET6, &address->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(address->sin6_port));
  }
  const auto* address = reinterpret_cast<const sockaddr_in*>(&bound);
  inet_ntop(AF_INET, &address->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address->sin_port));
}
