#include "plugins/nats-bridge/loop_guard.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace natsbridge {

// The bytes every bridge of the process shares. The name carries the layout's version, so a
// different build with another layout uses a registry of its own.
struct LoopGuard::Table {
  static constexpr int kSlots = 64;
  std::atomic<int32_t> pid;           // the process that made it (a forked child makes its own)
  std::atomic<int32_t> fd;            // its descriptor, closed by the last bridge that leaves
  std::atomic<uint32_t> ids[kSlots];  // 0: free (0 is never a plug-in's ID)
  // Keys of requests bridges posted from NATS, a ring (0: free; 0 is never a request's key).
  // Requests whose answers are still being collected, at most: more than this at once and the
  // oldest are no longer known.
  static constexpr int kRequests = 1024;
  std::atomic<uint32_t> nextRequest;
  std::atomic<uint32_t> requests[kRequests];
};

namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<int32_t>::is_always_lock_free,
              "the table is shared between mappings: its atomics must be lock-free");

constexpr char kRegistryName[] = "tiloserver-nats-bridges-3";

// This library's own table, when no shared one can be had.
LoopGuard::Table g_localTable;

LoopGuard::Table* Map(int fd) {
  void* bytes = mmap(nullptr, sizeof(LoopGuard::Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return bytes == MAP_FAILED ? nullptr : static_cast<LoopGuard::Table*>(bytes);
}

// The registry another bridge of this process made: a descriptor of this process whose target
// is the anonymous file of that name. Null when there is none.
LoopGuard::Table* FindShared() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return nullptr;
  }
  const std::string target = std::string("/memfd:") + kRegistryName + " (deleted)";
  LoopGuard::Table* found = nullptr;
  while (dirent* entry = readdir(dir)) {
    char link[128];
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t length = readlink(path.c_str(), link, sizeof link);
    struct stat info;
    int fd = std::atoi(entry->d_name);
    if (length != static_cast<ssize_t>(target.size()) ||
        target.compare(0, target.size(), link, static_cast<size_t>(length)) != 0 ||
        fstat(fd, &info) != 0 || info.st_size != static_cast<off_t>(sizeof(LoopGuard::Table))) {
      continue;
    }
    LoopGuard::Table* table = Map(fd);
    if (table != nullptr && table->pid.load() == getpid() && table->fd.load() == fd) {
      found = table;
      break;
    }
    if (table != nullptr) {
      munmap(table, sizeof(LoopGuard::Table));
    }
  }
  closedir(dir);
  return found;
}

// The registry of this process's bridges: the one another bridge made, or a new one. It lives
// in an anonymous file (memfd) that only this process holds: no name in the file system, so no
// other user of the machine can make it first, open it or guess it; the bridges of the process,
// whichever library they come from, find it among the process's own descriptors. Null with the
// failing call and its error in `why`.
LoopGuard::Table* MapShared(std::string* why) {
  if (LoopGuard::Table* table = FindShared()) {
    return table;
  }
  int fd = memfd_create(kRegistryName, MFD_CLOEXEC);
  if (fd < 0) {
    *why = std::string("memfd_create: ") + std::strerror(errno);
    return nullptr;
  }
  if (ftruncate(fd, sizeof(LoopGuard::Table)) != 0) {
    *why = std::string("ftruncate: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  LoopGuard::Table* table = Map(fd);
  if (table == nullptr) {
    *why = std::string("mmap: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  // A new file is all zero bytes, which is a valid empty table.
  table->fd.store(fd);
  table->pid.store(getpid());
  return table;
}

}  // namespace

LoopGuard::~LoopGuard() {
  Unregister();
}

bool LoopGuard::Register(uint32_t pluginId, std::string* warning) {
  Unregister();
  m_pluginId = pluginId;
  std::string why;
  m_table = MapShared(&why);
  m_shared = m_table != nullptr;
  if (!m_shared) {
    m_table = &g_localTable;
    *warning = "no registry shared by this service's bridges (" + why +
               "): another copy of the bridge in this service may publish again what this one "
               "posts";
  }
  for (int i = 0; i < Table::kSlots; ++i) {
    uint32_t free = 0;
    if (m_table->ids[i].compare_exchange_strong(free, pluginId)) {
      m_slot = i;
      return m_shared;
    }
  }
  *warning = "more than " + std::to_string(Table::kSlots) + " bridges in one service";
  return false;
}

void LoopGuard::Unregister() {
  if (m_table == nullptr) {
    return;
  }
  if (m_slot >= 0) {
    m_table->ids[m_slot].store(0);
    m_slot = -1;
  }
  if (m_shared) {
    bool empty = true;
    for (const auto& id : m_table->ids) {
      empty = empty && id.load() == 0;
    }
    int fd = m_table->fd.load();
    munmap(m_table, sizeof(Table));
    if (empty) {
      close(fd);
    }
  }
  m_table = nullptr;
  m_shared = false;
}

bool LoopGuard::IsBridge(uint32_t senderId) const {
  if (senderId == m_pluginId) {
    return true;
  }
  if (m_table == nullptr || senderId == 0) {
    return false;
  }
  for (const auto& id : m_table->ids) {
    if (id.load(std::memory_order_relaxed) == senderId) {
      return true;
    }
  }
  return false;
}

void LoopGuard::AddRequest(uint32_t requestKey) {
  if (m_table == nullptr || requestKey == 0) {
    return;
  }
  uint32_t slot = m_table->nextRequest.fetch_add(1, std::memory_order_relaxed) % Table::kRequests;
  m_table->requests[slot].store(requestKey);
}

void LoopGuard::RemoveRequest(uint32_t requestKey) {
  if (m_table == nullptr || requestKey == 0) {
    return;
  }
  for (auto& key : m_table->requests) {
    uint32_t expected = requestKey;
    if (key.compare_exchange_strong(expected, 0)) {
      return;
    }
  }
}

bool LoopGuard::IsBridgeRequest(uint32_t requestKey) const {
  if (m_table == nullptr || requestKey == 0) {
    return false;
  }
  for (const auto& key : m_table->requests) {
    if (key.load() == requestKey) {
      return true;
    }
  }
  return false;
}

}  // namespace natsbridge
