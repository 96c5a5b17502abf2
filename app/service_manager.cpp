#include "app/service_manager.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <wx/log.h>

#include <chrono>
#include <string>

namespace {

// Set once a message could not be delivered: later ones do not wait, and are not logged.
bool g_gaveUp = false;

// The socket named by `address` as NOTIFY_SOCKET writes it; false when it is no Unix socket
// address this service can use.
bool ParseAddress(const std::string& address, sockaddr_un* socketAddress, socklen_t* length) {
  if (address.empty() || (address[0] != '/' && address[0] != '@') ||
      address.size() >= sizeof socketAddress->sun_path) {
    return false;
  }
  memset(socketAddress, 0, sizeof *socketAddress);
  socketAddress->sun_family = AF_UNIX;
  memcpy(socketAddress->sun_path, address.data(), address.size());
  if (address[0] == '@') {
    socketAddress->sun_path[0] = '\0';  // an abstract name: no terminating zero counts
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  } else {
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  }
  return true;
}

// Sends `state` on a connected socket, waiting for room at most `waitMilliseconds` (signals
// arriving meanwhile do not shorten the wait: a stop request is read once this returns). Returns
// 0 or the error number.
int Send(int fd, const char* state, int waitMilliseconds) {
  size_t length = strlen(state);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
  for (;;) {
    if (send(fd, state, length, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(length)) {
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (errno != EAGAIN || left.count() <= 0) {
      return errno;
    }
    // A connected datagram socket polls writable once the peer's queue has room.
    pollfd room{fd, POLLOUT, 0};
    if (poll(&room, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return errno;
    }
  }
}

}  // namespace

bool NotifyServiceManagerAtOnce(const char* state) {
  const char* address = getenv("NOTIFY_SOCKET");
  sockaddr_un socketAddress;
  socklen_t length = 0;
  if (address == nullptr || !ParseAddress(address, &socketAddress, &length)) {
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  bool sent = connect(fd, reinterpret_cast<const sockaddr*>(&socketAddress), length) == 0 &&
              Send(fd, state, 0) == 0;
  close(fd);
  return sent;
}

void NotifyServiceManager(const char* state) {
  const char* address = getenv("NOTIFY_SOCKET");
  if (address == nullptr) {
    return;
  }
  sockaddr_un socketAddress;
  socklen_t length = 0;
  int error = EAFNOSUPPORT;
  if (ParseAddress(address, &socketAddress, &length)) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errno;
    } else {
      error = connect(fd, reinterpret_cast<const sockaddr*>(&socketAddress), length) == 0
                  ? Send(fd, state, g_gaveUp ? 0 : kNotifyWaitMilliseconds)
                  : errno;
      close(fd);
    }
  }
  if (error != 0 && !g_gaveUp) {
    g_gaveUp = true;
    std::string first(state, strcspn(state, "\n"));
    wxLogWarning(
        "service manager at NOTIFY_SOCKET=%s did not take \"%s\" (%s); the service runs "
        "on without telling it",
        wxString::FromUTF8(address), wxString::FromUTF8(first),
        wxString::FromUTF8(strerror(error)));
  }
}

std::string ReloadingMessage() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}
