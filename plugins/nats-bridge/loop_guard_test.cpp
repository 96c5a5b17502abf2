// The registry of a service's bridges: found by every bridge of the process, out of reach of
// every other user of the machine.
#include "plugins/nats-bridge/loop_guard.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace natsbridge {
namespace {

// This process's descriptors of the registry.
int RegistryDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
    char link[256] = {};
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(path.c_str(), link, sizeof link - 1) > 0 &&
        std::string(link).find("memfd:tiloserver-nats-bridges") != std::string::npos)
      ++count;
  }
  if (dir != nullptr)
    closedir(dir);
  return count;
}

// Another user made, first, the shared memory object a registry named after the process would
// have used (world-writable /dev/shm lets anyone): the bridges still share one registry, and
// put nothing in /dev/shm.
TEST(LoopGuard, NoOtherUserCanTakeTheRegistry) {
  std::string squatted = "/tiloserver-nats-bridges-2." + std::to_string(getpid());
  int fd = shm_open(squatted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  if (geteuid() == 0) {
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);  // nobody's
  }
  close(fd);

  std::string warning;
  LoopGuard first;
  EXPECT_TRUE(first.Register(0x10, &warning)) << warning;
  LoopGuard second;
  EXPECT_TRUE(second.Register(0x11, &warning)) << warning;
  EXPECT_TRUE(first.IsBridge(0x11));
  EXPECT_TRUE(second.IsBridge(0x10));
  second.AddRequest(77);
  EXPECT_TRUE(first.IsBridgeRequest(77));
  EXPECT_EQ(RegistryDescriptors(), 1);
  second.Unregister();
  EXPECT_FALSE(first.IsBridge(0x11));
  first.Unregister();
  EXPECT_EQ(RegistryDescriptors(), 0);

  DIR* dir = opendir("/dev/shm");
  ASSERT_NE(dir, nullptr);
  const std::string ours = "." + std::to_string(getpid());  // (other processes may have some)
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    bool registry = name.find("tiloserver-nats-bridges") != std::string::npos &&
                    name.size() > ours.size() &&
                    name.compare(name.size() - ours.size(), ours.size(), ours) == 0;
    EXPECT_TRUE(!registry || "/" + name == squatted) << name;
  }
  closedir(dir);
  shm_unlink(squatted.c_str());
}

}  // namespace
}  // namespace natsbridge
