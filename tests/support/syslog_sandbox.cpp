/*
 * Builds the syslog sandbox and receives what is sent to it. Enter makes a new mount namespace,
 * makes / private, replaces /dev and /run, then takes a network namespace, and stops at the first
 * failure; its reason, or empty, is kept in a global that both public functions return.
 * SyslogReceiver binds /dev/log, and a thread polls the socket and a stop pipe, parses each
 * datagram and appends it under the mutex, waking waiters. The destructor closes the pipe's write
 * end to end that thread before anything it polls is closed.
 */
#include "tests/support/syslog_sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// Stays the reason until EnterSyslogSandbox runs, so a process that never entered reports itself
// unavailable.
std::string g_unavailableReason = "the sandbox was not entered";

std::string Failure(const std::string& what) {
  // Reads errno as it is now, so it must come straight after the call that failed.
  return what + ": " + strerror(errno);
}

// Replaces /dev by a tmpfs holding bind mounts of every entry of the machine's /dev but "log".
std::string PrivateDev() {
  char saved[] = "/tmp/tilo-dev-XXXXXX";
  if (mkdtemp(saved) == nullptr) {
    return Failure("mkdtemp");
  }
  std::string savedDev = saved;
  // The machine's /dev is bound aside first: once the tmpfs covers /dev, its entries can no longer
  // be reached by that path.
  if (mount("/dev", saved, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return Failure("bind mount of /dev");
  }
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
    return Failure("tmpfs on /dev");
  }
  DIR* dir = opendir(saved);
  if (dir == nullptr) {
    return Failure("opendir of the saved /dev");
  }
  std::string failure;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "log") {
      continue;
    }
    std::string from = savedDev + "/" + name;
    std::string to = "/dev/" + name;
    struct stat info;
    if (lstat(from.c_str(), &info) != 0) {
      continue;
    }
    // Links are made anew with the same target text, so a relative target stays relative, rather
    // than being mounted.
    if (S_ISLNK(info.st_mode)) {
      char target[4096];
      // readlink does not terminate the text, so one byte is kept back for the terminator.
      ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
      if (n > 0) {
        target[n] = '\0';
        symlink(target, to.c_str());
      }
      continue;
    }
    // A bind mount needs something at the target of the same kind: a directory for a directory, an
    // empty file for devices, sockets and the rest.
    if (S_ISDIR(info.st_mode)) {
      mkdir(to.c_str(), info.st_mode & 07777);
    } else {
      int fd = open(to.c_str(), O_CREAT | O_WRONLY, 0600);
      if (fd >= 0) {
        close(fd);
      }
    }
    // Only the first failure is reported, and every other entry is still tried.
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 &&
        failure.empty()) {
      failure = Failure("bind mount of " + from);
    }
  }
  closedir(dir);
  // The copy at the temporary path is no longer needed; it is detached lazily, so it goes even
  // while busy, and its directory is removed.
  umount2(saved, MNT_DETACH);
  rmdir(saved);
  return failure;
}

// A network namespace of its own with only the loopback interface, up: the daemon's instance
// guard (a name in the abstract socket namespace, which belongs to the network namespace) never
// meets that of a daemon outside the sandbox, as the private /run keeps the PID files apart.
std::string PrivateNetwork() {
  // A new network namespace starts with its loopback interface down.
  if (unshare(CLONE_NEWNET) != 0) {
    return Failure("unshare(CLONE_NEWNET)");
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Failure("socket for the loopback interface");
  }
  ifreq request{};
  strcpy(request.ifr_name, "lo");
  // The comma sets IFF_UP only after the flags were read, then writes them back.
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
            (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  std::string failure = up ? "" : Failure("bringing up the loopback interface");
  close(fd);
  return failure;
}

std::string Enter() {
  // Checked before any unshare, so a process without root changes nothing.
  if (geteuid() != 0) {
    return "needs root for a private mount namespace";
  }
  if (unshare(CLONE_NEWNS) != 0) {
    return Failure("unshare(CLONE_NEWNS)");
  }
  // Without this, the mounts that follow could propagate back to the machine's namespace through
  // shared mount propagation.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Failure("making / private");
  }
  std::string failure = PrivateDev();
  if (!failure.empty()) {
    return failure;
  }
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return Failure("tmpfs on /run");
  }
  return PrivateNetwork();
}

bool Parse(const std::string& raw, SyslogRecord* record) {
  record->raw = raw;
  // "<N>" is the shortest possible start.
  if (raw.size() < 3 || raw[0] != '<') {
    return false;
  }
  size_t close = raw.find('>');
  if (close == std::string::npos) {
    return false;
  }
  // "<30>" gives pri 30: facility 30 & LOG_FACMASK = 24 (LOG_DAEMON) and priority 30 & LOG_PRIMASK
  // = 6 (LOG_INFO).
  int pri = std::stoi(raw.substr(1, close - 1));
  record->facility = pri & LOG_FACMASK;
  record->priority = pri & LOG_PRIMASK;
  // After the 15-character time stamp and a space comes "IDENT[PID]: TEXT".
  size_t identStart = close + 1 + 16;
  size_t open = raw.find('[', identStart);
  size_t end = raw.find("]: ", open);
  if (identStart > raw.size() || open == std::string::npos || end == std::string::npos) {
    return false;
  }
  // "<30>Jan  1 00:00:00 tiloserver[42]: started\n" gives ident "tiloserver", pid 42 and text
  // "started".
  record->ident = raw.substr(identStart, open - identStart);
  record->pid = std::stoi(raw.substr(open + 1, end - open - 1));
  record->text = raw.substr(end + 3);
  if (!record->text.empty() && record->text.back() == '\n') {
    record->text.pop_back();
  }
  return true;
}

}  // namespace

std::string EnterSyslogSandbox() {
  // Kept so that tests can later read it through SyslogSandboxUnavailableReason.
  g_unavailableReason = Enter();
  return g_unavailableReason;
}

const std::string& SyslogSandboxUnavailableReason() {
  return g_unavailableReason;
}

SyslogReceiver::SyslogReceiver() {
  m_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/log");
  // A file left at this path would make bind fail.
  unlink(address.sun_path);
  if (m_socket < 0 || bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      pipe2(m_stopPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(Failure("binding /dev/log"));
  }
  // Lets processes running as any user send to the socket.
  chmod(address.sun_path, 0666);
  m_thread = std::thread(&SyslogReceiver::Receive, this);
}

SyslogReceiver::~SyslogReceiver() {
  // Closing the write end makes the read end ready, which ends Receive; the join comes before the
  // descriptors it polls are closed.
  close(m_stopPipe[1]);
  m_thread.join();
  close(m_stopPipe[0]);
  close(m_socket);
  unlink("/dev/log");
}

void SyslogReceiver::Receive() {
  pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
  char buffer[8192];
  for (;;) {
    // A failed poll, such as one interrupted by a signal, is simply tried again.
    if (poll(fds, 2, -1) < 0) {
      continue;
    }
    // The stop is checked before the socket, so datagrams still queued at shutdown are not read.
    if (fds[1].revents != 0) {
      return;
    }
    // A datagram longer than the buffer is cut to its first 8192 bytes.
    ssize_t n = recv(m_socket, buffer, sizeof buffer, 0);
    if (n <= 0) {
      continue;
    }
    SyslogRecord record;
    // The parse result is not checked: a line that fails to parse is still kept, with its raw
    // text.
    Parse(std::string(buffer, static_cast<size_t>(n)), &record);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(record);
    m_arrived.notify_all();
  }
}

bool SyslogReceiver::WaitFor(const std::function<bool(const SyslogRecord&)>& match,
                             std::chrono::milliseconds timeout, SyslogRecord* found) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate scans every record from the start at each wake-up, so a record that arrived
  // before the wait also matches, and `found` gets the first match in arrival order; on timeout it
  // returns false and leaves `found` as it was.
  bool ok = m_arrived.wait_for(lock, timeout, [&] {
    for (const SyslogRecord& record : m_records) {
      if (match(record)) {
        if (found != nullptr) {
          *found = record;
        }
        return true;
      }
    }
    return false;
  });
  return ok;
}

bool SyslogReceiver::WaitForText(const std::string& text, std::chrono::milliseconds timeout,
                                 SyslogRecord* found) {
  return WaitFor([&](const SyslogRecord& r) { return r.text == text; }, timeout, found);
}

std::vector<SyslogRecord> SyslogReceiver::Records() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A copy taken under the lock, so the caller may read it while records keep arriving.
  return m_records;
}

std::string DescribeRecords(const std::vector<SyslogRecord>& records) {
  std::string text = "syslog received:\n";
  for (const SyslogRecord& record : records) {
    text += "  " + record.raw + "\n";
  }
  return text;
}
