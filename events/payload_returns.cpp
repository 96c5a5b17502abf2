/*
 * Collect fills m_filling on the delivery thread and pushes it onto m_published when it is full or
 * heavy. FreePublished, on a post, takes the published list with one exchange, frees its blocks
 * and pushes the emptied chunks onto m_spare. FreeSome does the same on the delivery thread but
 * keeps emptied chunks in m_spareTaken. Collect draws new chunks from both spare lists.
 */
#include "events/payload_returns.h"

#include <new>

#include "events/payload_memory.h"

PayloadReturns::~PayloadReturns() {
  delete m_filling;  // its link is not used while it is being filled
  DeleteChunks(m_freeing);
  DeleteChunks(m_spareTaken);
  DeleteChunks(m_published.load());
  DeleteChunks(m_spare.load());
}

void PayloadReturns::Collect(void* block, size_t size) {
  if (m_filling == nullptr) {
    if (m_spareTaken == nullptr) {
      // The whole spare stack is taken at once and then popped privately, so only this exchange
      // touches the shared line.
      m_spareTaken = m_spare.exchange(nullptr, std::memory_order_acquire);
    }
    if (m_spareTaken != nullptr) {
      m_filling = m_spareTaken;
      m_spareTaken = m_spareTaken->next;
    } else {
      m_filling = new (std::nothrow) Chunk;
      if (m_filling == nullptr) {
        payload::Free(block);  // memory is short: free it here rather than not at all
        return;
      }
    }
    // A reused chunk still holds its old count and bytes, because FreeChunks leaves them as they
    // were.
    m_filling->count = 0;
    m_filling->bytes = 0;
  }
  m_filling->blocks[m_filling->count++] = block;
  m_filling->bytes += size;
  // E.g. a 40000-byte block gives 40000 bytes, below 65536. A second gives 80000 and publishes a
  // chunk of two.
  if (m_filling->count == kChunkBlocks || m_filling->bytes >= kChunkBytes) {
    Push(m_published, m_filling, m_filling);
    m_filling = nullptr;
  }
}

bool PayloadReturns::FreeSome(uint32_t most) {
  for (;;) {
    if (m_freeing == nullptr) {
      m_freeing = m_published.exchange(nullptr, std::memory_order_acquire);
    }
    if (m_freeing == nullptr) {
      // With nothing published, the half-filled chunk is freed too; Collect then starts a fresh
      // one.
      if (m_filling == nullptr || m_filling->count == 0) {
        return true;
      }
      m_freeing = m_filling;
      m_freeing->next = nullptr;
      m_filling = nullptr;
    }
    Chunk* chunk = m_freeing;
    // Blocks go from the end and count drops with each, so a call stopped by most reaching 0
    // resumes in the same chunk. E.g. three blocks with most 2 free two and answer false; the next
    // call frees the last and answers true.
    for (; chunk->count > 0; --most) {
      if (most == 0) {
        return false;
      }
      payload::Free(chunk->blocks[--chunk->count]);
    }
    m_freeing = chunk->next;
    chunk->next = m_spareTaken;
    m_spareTaken = chunk;
  }
}

void PayloadReturns::Push(std::atomic<Chunk*>& stack, Chunk* first, Chunk* last) {
  Chunk* head = stack.load(std::memory_order_relaxed);
  do {
    // On each retry, last's link is rewritten to the head that the failed compare-and-swap
    // reloaded.
    last->next = head;
  } while (!stack.compare_exchange_weak(head, first, std::memory_order_release,
                                        std::memory_order_relaxed));
}

void PayloadReturns::FreeChunks(Chunk* list) {
  if (list == nullptr) {
    return;
  }
  Chunk* last = list;
  for (Chunk* chunk = list; chunk != nullptr; chunk = chunk->next) {
    for (uint32_t index = 0; index < chunk->count; ++index) {
      payload::Free(chunk->blocks[index]);
    }
    last = chunk;
  }
  // The whole list goes back with one compare-and-swap.
  Push(m_spare, list, last);
}

// Deletes only the chunks, not the blocks they list.
void PayloadReturns::DeleteChunks(Chunk* list) {
  while (list != nullptr) {
    Chunk* next = list->next;
    delete list;
    list = next;
  }
}
