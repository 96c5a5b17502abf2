#include "plugins/nats-bridge/loop_guard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace natsbridge {

// The bytes every bridge of the process shares. The name carries the layout's version, so a
// different build with another layout uses an object of its own.
struct LoopGuard::Table {
  static constexpr int kSlots = 64;
  std::atomic<uint64_t> processStart;  // the owning process's start time, clock ticks since boot
  std::atomic<uint32_t> ids[kSlots];   // 0: free (0 is never a plug-in's ID)
  // Keys of requests bridges posted from NATS, a ring (0: free; 0 is never a request's key).
  // Requests whose answers are still being collected, at most: more than this at once and the
  // oldest are no longer known.
  static constexpr int kRequests = 1024;
  std::atomic<uint32_t> nextRequest;
  std::atomic<uint32_t> requests[kRequests];
};

namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "the table is shared between mappings: its atomics must be lock-free");

// This library's own table, when no shared one can be had.
LoopGuard::Table g_localTable;

std::string ObjectName() {
  return "/tiloserver-nats-bridges-2." + std::to_string(getpid());
}

// Field 22 of /proc/self/stat: when this process started. 0 when it cannot be read.
uint64_t ProcessStart() {
  std::ifstream file("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks and parentheses: count fields after its end.
  size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    if (i == 22) {
      return std::strtoull(field.c_str(), nullptr, 10);
    }
  }
  return 0;
}

LoopGuard::Table* MapShared() {
  int fd = shm_open(ObjectName().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return nullptr;
  }
  void* bytes = MAP_FAILED;
  struct stat info;
  if (fstat(fd, &info) == 0 && info.st_uid == geteuid() &&
      (info.st_size == static_cast<off_t>(sizeof(LoopGuard::Table)) ||
       ftruncate(fd, sizeof(LoopGuard::Table)) == 0)) {
    bytes = mmap(nullptr, sizeof(LoopGuard::Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (bytes == MAP_FAILED) {
    return nullptr;
  }
  // A new object is all zero bytes, which is a valid empty table.
  auto* table = static_cast<LoopGuard::Table*>(bytes);
  uint64_t start = ProcessStart();
  if (table->processStart.load() != start) {
    // Left by a process that died with this process ID, or new: no bridge of ours is in it.
    for (auto& id : table->ids) {
      id.store(0);
    }
    for (auto& key : table->requests) {
      key.store(0);
    }
    table->processStart.store(start);
  }
  return table;
}

}  // namespace

LoopGuard::~LoopGuard() {
  Unregister();
}

bool LoopGuard::Register(uint32_t pluginId, std::string* warning) {
  Unregister();
  m_pluginId = pluginId;
  m_table = MapShared();
  m_shared = m_table != nullptr;
  if (!m_shared) {
    m_table = &g_localTable;
    *warning = "no shared memory for the registry of this service's bridges (" +
               std::string(std::strerror(errno)) +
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
    munmap(m_table, sizeof(Table));
    if (empty) {
      shm_unlink(ObjectName().c_str());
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
