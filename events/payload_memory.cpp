#include "events/payload_memory.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace payload {
namespace {

// Counted apart, on cache lines of their own: posters allocate, the delivery thread frees.
alignas(64) std::atomic<int64_t> g_copied{0};
std::atomic<int64_t> g_copiedBytes{0};
alignas(64) std::atomic<int64_t> g_freed{0};
std::atomic<int64_t> g_freedBytes{0};
std::atomic<int> g_failures{0};

bool ShouldFail() {
  int remaining = g_failures.load(std::memory_order_relaxed);
  while (remaining > 0) {
    if (g_failures.compare_exchange_weak(remaining, remaining - 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void* Copy(const void* source, size_t size) {
  if (ShouldFail()) {
    return nullptr;
  }
  void* block = malloc(size > 0 ? size : 1);
  if (block == nullptr) {
    return nullptr;
  }
  if (size > 0) {
    memcpy(block, source, size);
  }
  g_copied.fetch_add(1, std::memory_order_relaxed);
  g_copiedBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(block)),
                          std::memory_order_relaxed);
  return block;
}

void Free(void* block) {
  if (block != nullptr) {
    g_freed.fetch_add(1, std::memory_order_relaxed);
    g_freedBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(block)),
                           std::memory_order_relaxed);
    free(block);
  }
}

int64_t LiveBlocks() {
  return g_copied.load(std::memory_order_relaxed) - g_freed.load(std::memory_order_relaxed);
}

int64_t LiveBytes() {
  return g_copiedBytes.load(std::memory_order_relaxed) -
         g_freedBytes.load(std::memory_order_relaxed);
}

void FailNextCopiesForTest(int count) {
  g_failures.store(count);
}

}  // namespace payload
