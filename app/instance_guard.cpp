#include "app/instance_guard.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A holder binds, then listens: in between, its name is taken but nobody can connect to ask who
// holds it. How many times a start looks again, a millisecond apart, before it takes a name that
// is bound but never listened on for a stranger's.
const int kBindAttempts = 100;

// The abstract address of `name`: a NUL, then the name, without a terminating NUL.
bool AbstractAddress(const std::string& name, sockaddr_un* address, socklen_t* length) {
  memset(address, 0, sizeof *address);
  if (name.empty() || name.size() > sizeof address->sun_path - 1) {
    return false;
  }
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

}  // namespace

InstanceGuard::Holder InstanceGuard::Probe(const std::string& name) {
  Holder holder;
  sockaddr_un address;
  socklen_t length = 0;
  if (!AbstractAddress(name, &address, &length)) {
    return holder;
  }
  // Without blocking: a holder whose queue of connections is full answers EAGAIN at once.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return holder;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
    holder.held = true;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0) {
      holder.pid = credentials.pid;
      holder.uid = credentials.uid;
      holder.instance = credentials.uid == 0 || credentials.uid == geteuid();
    }
  } else if (errno == EAGAIN) {
    holder.held = true;  // listening, but who it is cannot be told: counted as a stranger
  }
  // ECONNREFUSED: nobody holds the name, or somebody bound it without listening (never an
  // instance for longer than the moment between the two): free, as far as a look can tell.
  close(fd);
  return holder;
}

InstanceGuard::InstanceGuard(const std::string& name) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!AbstractAddress(name, &address, &length)) {
    m_error = name.empty() ? EINVAL : ENAMETOOLONG;
    return;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    m_error = errno;
    return;
  }
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      if (listen(fd, SOMAXCONN) != 0) {
        m_error = errno;
        m_holder = Holder();
        break;
      }
      m_fd = fd;
      return;
    }
    if (errno != EADDRINUSE) {
      m_error = errno;
      m_holder = Holder();
      break;
    }
    m_holder = Probe(name);
    if (m_holder.held) {
      break;
    }
    // Bound but not listening yet (or ever): look again in a moment.
    m_holder.held = true;
    usleep(1000);
  }
  close(fd);
}

InstanceGuard::~InstanceGuard() {
  if (m_fd >= 0) {
    close(m_fd);
  }
}

std::string DaemonGuardName(const std::string& pidFilePath) {
  return pidFilePath;
}

std::string ForegroundGuardName(const std::string& directory) {
  struct stat status {};
  if (stat(directory.c_str(), &status) != 0) {
    return "";
  }
  return "tiloserver-foreground:" + std::to_string(static_cast<uintmax_t>(status.st_dev)) + ":" +
         std::to_string(static_cast<uintmax_t>(status.st_ino));
}
