// A claim that one process at a time holds under a name: a listening unix socket in Linux's
// abstract namespace. The kernel drops the name when the last descriptor of the socket closes,
// whichever way the process ends, so a claim can never be left behind as a file can; it needs no
// writable directory (the daemon holds one when it cannot create its PID file), and another
// process can ask the kernel which process holds it (the listener's credentials, SO_PEERCRED).
//
// Any local user may bind any abstract name, so a holder counts as an instance of the service
// only when it runs as root or as this process's user; any other holder is a stranger, whose
// claim is reported and otherwise ignored: nobody can hold up the service's start by taking the
// name first. Names live in the network namespace: processes in different ones never meet.
//
// Not thread-safe; each object is used by one thread (the main thread, in the run modes).
#pragma once

#include <sys/types.h>

#include <string>

class InstanceGuard {
 public:
  // Who holds a name.
  struct Holder {
    bool held = false;      // someone holds it
    bool instance = false;  // ... and counts as an instance of the service (see above)
    pid_t pid = 0;          // the holder's process ID; 0 when the kernel could not tell
    uid_t uid = 0;          // the holder's user, when pid is not 0
  };

  // Tries to take `name` (without the leading NUL of the abstract namespace) for as long as the
  // object lives. See Taken() and holder() for the outcome.
  explicit InstanceGuard(const std::string& name);
  // Gives the name up, if taken.
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // True when this object holds the name.
  bool Taken() const { return m_fd >= 0; }
  // When not Taken(): who holds the name (held is false when the guard could not be made at all:
  // then error() says why).
  const Holder& holder() const { return m_holder; }
  int error() const { return m_error; }

  // Who holds `name`, without taking it. Leaves nothing behind.
  static Holder Probe(const std::string& name);

 private:
  int m_fd = -1;
  Holder m_holder;
  int m_error = 0;
};

// The name the daemon holds for its whole life, beside its PID file: the PID file's path, so
// that it names the same thing ("@/run/dividevezor.pid" in ss -xl).
std::string DaemonGuardName(const std::string& pidFilePath);
// The name a foreground service holds for the directory it works in (its executable's, where
// its plug-ins and core.xml are), by the directory's device and inode: every path to the same
// directory gives the same name. Empty when the directory cannot be examined.
std::string ForegroundGuardName(const std::string& directory);
