// Payload blocks the delivery thread is done with, handed back so that a posting thread frees
// them. The blocks are allocated by the plug-in threads that post; freed on the delivery thread,
// each one would travel through the allocator's shared lists (and their lock) from the thread
// cache of the thread that freed it to the one of the thread that allocates next. Freed by the
// next post instead, a block goes back into the cache it is taken from again.
//
// The delivery thread collects the blocks into chunks, arrays of block addresses, and publishes
// a chunk with one compare-and-swap once it is full or its blocks hold 64 KiB. A post takes
// every published chunk with one exchange, frees the blocks and hands the emptied chunks back
// for the delivery thread to fill again; most posts find nothing published and pay one load. A
// post reads the addresses from an array rather than from the blocks themselves, so it does not
// wait for one block's line before it can ask for the next. Nothing stays unfreed for long: the
// delivery thread frees whatever no post has taken when the posters have gone quiet (a few
// blocks at a time, so that it can turn to a new event at once), and at the stop.
//
// Threads: Collect and FreeEverything on the delivery thread (FreeEverything also on the stopping
// thread once delivery has ended); FreePublished on any thread. Destruction: once every thread is
// done with it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

class PayloadReturns {
 public:
  PayloadReturns() = default;
  // Frees the chunks. REQUIRES: FreeEverything was called since the last Collect.
  ~PayloadReturns();
  PayloadReturns(const PayloadReturns&) = delete;
  PayloadReturns& operator=(const PayloadReturns&) = delete;

  // Delivery thread: `block` (from payload::Copy, not null, `size` bytes) is no longer used by
  // anyone.
  void Collect(void* block, size_t size);
  // Any thread: frees every block published so far.
  void FreePublished() {
    if (m_published.load(std::memory_order_relaxed) != nullptr) {
      FreeChunks(m_published.exchange(nullptr, std::memory_order_acquire));
    }
  }
  // Delivery thread, or once it has ended: frees at most `most` of the blocks collected or
  // published; true once none is left.
  bool FreeSome(uint32_t most);
  // Delivery thread, or once it has ended: frees every block, collected or published.
  void FreeEverything() { FreeSome(UINT32_MAX); }

 private:
  // A chunk is published when it is full, or sooner once its blocks hold kChunkBytes: small
  // blocks go back in large batches (fewer hand-overs), large ones soon (less memory waiting,
  // and the posting thread gets them back while they are still in its caches).
  // 4 KiB: a link, a count, the bytes and 509 block addresses.
  static constexpr uint32_t kChunkBlocks = 509;
  static constexpr size_t kChunkBytes = 64 * 1024;
  struct Chunk {
    Chunk* next;
    uint32_t count;
    size_t bytes;
    void* blocks[kChunkBlocks];
  };
  // Pushes the list `first` ... `last` onto `stack`. Only whole lists are ever taken off a stack,
  // so a chunk taken never comes back under the compare-and-swap (no ABA).
  static void Push(std::atomic<Chunk*>& stack, Chunk* first, Chunk* last);
  // Frees the blocks of every chunk in `list` and hands the chunks back (m_spare).
  void FreeChunks(Chunk* list);
  static void DeleteChunks(Chunk* list);

  // Delivery thread only: the chunk being filled (null when none), the chunks it is freeing
  // itself, and spare chunks taken back.
  Chunk* m_filling = nullptr;
  Chunk* m_freeing = nullptr;
  Chunk* m_spareTaken = nullptr;
  // Full chunks for the posts to free; emptied chunks for the delivery thread to fill. Each on a
  // line of its own: posts and the delivery thread write both.
  alignas(64) std::atomic<Chunk*> m_published{nullptr};
  alignas(64) std::atomic<Chunk*> m_spare{nullptr};
};
