#include "events/block_recycler.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace {

bool Recycles() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

// Sizes at and beside the class edges, the largest recycled class and beyond it.
const size_t kSizes[] = {
    0,      1, 240, 241, 496, 497, 4096, 65536, 65537, 1 << 20, (1 << 20) + 208, (4 << 20) - 16,
    5 << 20};

// Every byte asked for is the caller's: blocks of all sizes, filled at once and checked after
// all of them were written, then handed out again after a release.
TEST(BlockRecycler, EveryByteAskedForIsTheCallers) {
  for (int round = 0; round < 2; ++round) {
    std::vector<unsigned char*> blocks;
    for (size_t i = 0; i < std::size(kSizes); ++i) {
      auto* block = static_cast<unsigned char*>(block_recycler::Allocate(kSizes[i]));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
      memset(block, static_cast<int>(i + 1), kSizes[i]);
      blocks.push_back(block);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(std::count(blocks[i], blocks[i] + kSizes[i], static_cast<unsigned char>(i + 1)),
                static_cast<long>(kSizes[i]))
          << kSizes[i] << " bytes, round " << round;
      block_recycler::Release(blocks[i]);
    }
  }
  block_recycler::Release(nullptr);
}

// Blocks freed on another thread come back to the thread that allocates that size next.
TEST(BlockRecycler, BlocksFreedElsewhereComeBackToTheAllocatingThread) {
  if (!Recycles()) {
    GTEST_SKIP() << "nothing is recycled under AddressSanitizer";
  }
  std::vector<void*> first;
  for (int i = 0; i < 100; ++i) {
    first.push_back(block_recycler::Allocate(3000));
  }
  std::thread([&] {
    for (void* block : first) {
      block_recycler::Release(block);
    }
  }).join();
  std::set<void*> again;
  for (int i = 0; i < 100; ++i) {
    again.insert(block_recycler::Allocate(2900));  // the same class
  }
  EXPECT_EQ(again, std::set<void*>(first.begin(), first.end()));
  for (void* block : again) {
    block_recycler::Release(block);
  }
}

// Producers hand blocks to consumers that check and free them while the producers allocate
// again: no block is ever handed to two owners at once, whatever thread freed it.
TEST(BlockRecycler, NoBlockHasTwoOwnersUnderConcurrentUse) {
  constexpr int kPerThread = 20000;
  struct Handoff {
    std::atomic<unsigned char*> slot{nullptr};
  };
  std::vector<Handoff> handoffs(4);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (size_t t = 0; t < handoffs.size(); ++t) {
    Handoff& handoff = handoffs[t];
    size_t size = 100 + 700 * t;  // several classes
    threads.emplace_back([&handoff, size, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto* block = static_cast<unsigned char*>(block_recycler::Allocate(size));
        memset(block, static_cast<int>(t * 31 + i), size);
        unsigned char* expected = nullptr;
        while (!handoff.slot.compare_exchange_weak(expected, block)) {
          expected = nullptr;
          std::this_thread::yield();
        }
      }
    });
    threads.emplace_back([&handoff, &mismatches, size, t] {
      for (int i = 0; i < kPerThread; ++i) {
        unsigned char* block;
        while ((block = handoff.slot.exchange(nullptr)) == nullptr) {
          std::this_thread::yield();
        }
        auto value = static_cast<unsigned char>(t * 31 + i);
        if (std::count(block, block + size, value) != static_cast<long>(size)) {
          mismatches.fetch_add(1);
        }
        block_recycler::Release(block);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
