#include "app/instance_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// A name no other test process uses.
std::string UniqueName(const char* what) {
  return std::string("tiloserver-test:") + what + ":" + std::to_string(getpid());
}

TEST(InstanceGuard, OneHolderAtATimeAndTheNameIsFreeAgainWhenItGoes) {
  const std::string name = UniqueName("one");
  EXPECT_FALSE(InstanceGuard::Probe(name).held);
  {
    InstanceGuard first(name);
    ASSERT_TRUE(first.Taken()) << strerror(first.error());
    InstanceGuard second(name);
    EXPECT_FALSE(second.Taken());
    for (const InstanceGuard::Holder& holder : {second.holder(), InstanceGuard::Probe(name)}) {
      EXPECT_TRUE(holder.held);
      EXPECT_TRUE(holder.instance);
      EXPECT_EQ(holder.pid, getpid());
      EXPECT_EQ(holder.uid, geteuid());
    }
  }
  EXPECT_FALSE(InstanceGuard::Probe(name).held);
  InstanceGuard again(name);
  EXPECT_TRUE(again.Taken());
}

TEST(InstanceGuard, ANameThatCannotBeAnAddressIsAnErrorNotAHolder) {
  for (const std::string& name : {std::string(), std::string(200, 'x')}) {
    InstanceGuard guard(name);
    EXPECT_FALSE(guard.Taken());
    EXPECT_FALSE(guard.holder().held);
    EXPECT_NE(guard.error(), 0);
  }
}

// A process of the unprivileged user "nobody" (when the test runs as root; otherwise of the
// test's own user) that binds `name` in the abstract namespace, listening on it or not, until
// the object goes.
class OtherHolder {
 public:
  OtherHolder(const std::string& name, bool listens, bool asNobody) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      return;
    }
    m_pid = fork();
    if (m_pid == 0) {
      bool ok =
          !asNobody || (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      memcpy(address.sun_path + 1, name.data(), name.size());
      socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      ok = ok && fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
           (!listens || listen(fd, 8) == 0);
      if (ok && write(ready[1], "x", 1) == 1) {
        for (;;) {
          pause();
        }
      }
      _exit(1);
    }
    close(ready[1]);
    char byte = 0;
    m_ready = m_pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~OtherHolder() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  OtherHolder(const OtherHolder&) = delete;
  OtherHolder& operator=(const OtherHolder&) = delete;

  bool ready() const { return m_ready; }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  bool m_ready = false;
};

// Anyone may bind any abstract name: a holder of another user is no instance, and neither is a
// socket that never listens (an instance listens the moment after it binds), so neither can keep
// the service from starting. A holder of the same user is an instance, found by its PID.
TEST(InstanceGuard, OnlyAHolderOfRootOrTheSameUserIsAnInstance) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    bool listens;
    bool asNobody;
    bool instance;
    bool pidKnown;
  } cases[] = {
      {"same user", true, false, true, true},
      {"another user", true, true, false, true},
      {"never listens", false, false, false, false},
  };
  for (const Case& c : cases) {
    if (c.asNobody && !root) {
      continue;  // another user needs root to become
    }
    const std::string name = UniqueName(c.name);
    OtherHolder other(name, c.listens, c.asNobody);
    ASSERT_TRUE(other.ready()) << c.name;
    InstanceGuard guard(name);
    EXPECT_FALSE(guard.Taken()) << c.name;
    EXPECT_TRUE(guard.holder().held) << c.name;
    EXPECT_EQ(guard.holder().instance, c.instance) << c.name;
    EXPECT_EQ(guard.holder().pid, c.pidKnown ? other.pid() : 0) << c.name;
    if (c.asNobody) {
      EXPECT_EQ(guard.holder().uid, 65534u) << c.name;
    }
  }
}

}  // namespace
