#include "events/block_recycler.h"

#include <stdint.h>
#include <stdlib.h>

#include <atomic>

namespace block_recycler {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif
#else
constexpr bool kRecycle = true;
#endif

// In front of every block: its size class, and the link while it waits to be reused. 16 bytes,
// so the caller's part stays aligned as malloc aligns.
struct Header {
  uint32_t sizeClass;
  Header* next;
};
static_assert(sizeof(Header) == 16, "the header keeps malloc's alignment");

constexpr uint32_t kClasses = 57;  // up to 4 MiB, header included
constexpr uint32_t kNotRecycled = kClasses;
constexpr size_t kSharedLimit = size_t{32} << 20;

// Class 0 is 256 bytes; above that, four classes per power of two.
uint32_t ClassOf(size_t bytes) {
  if (bytes <= 256) {
    return 0;
  }
  int power = 63 - __builtin_clzll(bytes - 1);  // 2^power < bytes <= 2^(power + 1)
  size_t step = size_t{1} << (power - 2);
  size_t index = (bytes - 1 - (size_t{1} << power)) / step;
  return static_cast<uint32_t>((power - 8) * 4 + index + 1);
}

size_t ClassSize(uint32_t sizeClass) {
  if (sizeClass == 0) {
    return 256;
  }
  int power = static_cast<int>((sizeClass - 1) / 4 + 8);
  size_t index = (sizeClass - 1) % 4;
  return (size_t{1} << power) + (index + 1) * (size_t{1} << (power - 2));
}

// Freed blocks of one class, pushed by any thread, taken whole by an allocating thread (so no
// pop ever races another: no ABA).
struct alignas(64) SharedList {
  std::atomic<Header*> head{nullptr};
};
SharedList g_shared[kClasses];
// Bytes waiting on the shared lists; the bound is checked before a push, so it is approximate by
// at most one block per freeing thread.
alignas(64) std::atomic<size_t> g_sharedBytes{0};

// The blocks one thread took from the shared lists and has not handed out yet.
struct ThreadCache {
  Header* lists[kClasses] = {};
  ~ThreadCache() {
    for (Header* block : lists) {
      while (block != nullptr) {
        Header* next = block->next;
        free(block);
        block = next;
      }
    }
  }
};
thread_local ThreadCache t_cache;

Header* TakeShared(uint32_t sizeClass) {
  SharedList& shared = g_shared[sizeClass];
  if (shared.head.load(std::memory_order_relaxed) == nullptr) {
    return nullptr;
  }
  Header* blocks = shared.head.exchange(nullptr, std::memory_order_acquire);
  size_t count = 0;
  for (Header* block = blocks; block != nullptr; block = block->next) {
    ++count;
  }
  g_sharedBytes.fetch_sub(count * ClassSize(sizeClass), std::memory_order_relaxed);
  return blocks;
}

}  // namespace

void* Allocate(size_t bytes) {
  size_t total = bytes + sizeof(Header);
  uint32_t sizeClass = ClassOf(total);
  if (!kRecycle || sizeClass >= kClasses) {
    auto* block = static_cast<Header*>(malloc(total));
    if (block == nullptr) {
      return nullptr;
    }
    block->sizeClass = kNotRecycled;
    return block + 1;
  }
  Header*& cached = t_cache.lists[sizeClass];
  if (cached == nullptr) {
    cached = TakeShared(sizeClass);
  }
  Header* block = cached;
  if (block != nullptr) {
    cached = block->next;
  } else {
    block = static_cast<Header*>(malloc(ClassSize(sizeClass)));
    if (block == nullptr) {
      return nullptr;
    }
    block->sizeClass = sizeClass;
  }
  return block + 1;
}

void Release(void* memory) {
  if (memory == nullptr) {
    return;
  }
  Header* block = static_cast<Header*>(memory) - 1;
  uint32_t sizeClass = block->sizeClass;
  if (sizeClass == kNotRecycled || g_sharedBytes.load(std::memory_order_relaxed) >= kSharedLimit) {
    free(block);
    return;
  }
  g_sharedBytes.fetch_add(ClassSize(sizeClass), std::memory_order_relaxed);
  std::atomic<Header*>& head = g_shared[sizeClass].head;
  Header* first = head.load(std::memory_order_relaxed);
  do {
    block->next = first;
  } while (!head.compare_exchange_weak(first, block, std::memory_order_release,
                                       std::memory_order_relaxed));
}

}  // namespace block_recycler
