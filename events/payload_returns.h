// Payload blocks the delivery thread is done with, handed back so that a posting thread frees
// them. The blocks are allocated by the plug-in threads that post; freed on the delivery thread,
// each one would travel through the allocator's shared lists (and their lock) from the thread
// cache of the thread that freed it to the one of the thread that allocates next. Freed by the
// next post instead, a block goes back into the cache it is taken from again.
//
// The delivery thread collects the blocks of a batch into a list threaded through the blocks
// themselves (every payload block has room for a pointer), and publishes the list at the end of
// the batch with one compare-and-swap. A post takes everything published with one exchange and
// frees it; most posts find nothing published and pay one load. Nothing stays unfreed for long:
// the delivery thread frees what no post has taken before it goes to sleep, and at the stop.
//
// Threads: Collect, Publish and FreeEverything on the delivery thread (FreeEverything also on the
// stopping thread once delivery has ended); FreePublished on any thread.
#pragma once

#include <stddef.h>

#include <atomic>

class PayloadReturns {
 public:
  PayloadReturns() = default;
  // REQUIRES: FreeEverything was called since the last Collect.
  ~PayloadReturns() = default;
  PayloadReturns(const PayloadReturns&) = delete;
  PayloadReturns& operator=(const PayloadReturns&) = delete;

  // Delivery thread: `block` (from payload::Copy, not null) is no longer used by anyone.
  void Collect(void* block);
  // Delivery thread: hands the blocks collected so far to the posts.
  void Publish();
  // Any thread: frees every block published so far.
  void FreePublished() {
    if (m_published.load(std::memory_order_relaxed) != nullptr) {
      FreeList(m_published.exchange(nullptr, std::memory_order_acquire));
    }
  }
  // Delivery thread, or once it has ended: frees every block, collected or published.
  void FreeEverything();

 private:
  struct Link {
    Link* next;
  };
  static void FreeList(Link* list);

  // Delivery thread only.
  Link* m_collected = nullptr;
  Link* m_collectedTail = nullptr;
  // Written by the delivery thread's Publish and by every post that takes the list.
  alignas(64) std::atomic<Link*> m_published{nullptr};
};
