#include "events/payload_memory.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "runtime/thread_slot.h"

namespace payload {
namespace {

// Live blocks and bytes, counted per thread (see pt::ThreadSlot): a copy adds and a free
// subtracts on the calling thread's own line, without a locked instruction, so a post does not
// wait for its copy's stores to drain before it goes on. The figures are the sums; the last entry
// is shared by threads without a slot.
struct alignas(64) LiveCounts {
  std::atomic<int64_t> blocks{0};
  std::atomic<int64_t> bytes{0};
};
LiveCounts g_live[pt::kThreadSlots + 1];

void CountLive(int64_t blocks, int64_t bytes) {
  unsigned slot = pt::ThreadSlot();
  LiveCounts& counts = g_live[slot];
  if (slot < pt::kThreadSlots) {
    counts.blocks.store(counts.blocks.load(std::memory_order_relaxed) + blocks,
                        std::memory_order_relaxed);
    counts.bytes.store(counts.bytes.load(std::memory_order_relaxed) + bytes,
                       std::memory_order_relaxed);
  } else {
    counts.blocks.fetch_add(blocks, std::memory_order_relaxed);
    counts.bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
}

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
  CountLive(1, static_cast<int64_t>(malloc_usable_size(block)));
  return block;
}

void Free(void* block) {
  if (block != nullptr) {
    CountLive(-1, -static_cast<int64_t>(malloc_usable_size(block)));
    free(block);
  }
}

int64_t LiveBlocks() {
  int64_t sum = 0;
  for (const LiveCounts& counts : g_live) {
    sum += counts.blocks.load(std::memory_order_relaxed);
  }
  return sum;
}

int64_t LiveBytes() {
  int64_t sum = 0;
  for (const LiveCounts& counts : g_live) {
    sum += counts.bytes.load(std::memory_order_relaxed);
  }
  return sum;
}

void FailNextCopiesForTest(int count) {
  g_failures.store(count);
}

}  // namespace payload
