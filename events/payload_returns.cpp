#include "events/payload_returns.h"

#include <new>

#include "events/payload_memory.h"

PayloadReturns::~PayloadReturns() {
  delete m_filling;  // its link is not used while it is being filled
  DeleteChunks(m_spareTaken);
  DeleteChunks(m_published.load());
  DeleteChunks(m_spare.load());
}

void PayloadReturns::Collect(void* block, size_t size) {
  if (m_filling == nullptr) {
    if (m_spareTaken == nullptr) {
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
    m_filling->count = 0;
    m_filling->bytes = 0;
  }
  m_filling->blocks[m_filling->count++] = block;
  m_filling->bytes += size;
  if (m_filling->count == kChunkBlocks || m_filling->bytes >= kChunkBytes) {
    Push(m_published, m_filling, m_filling);
    m_filling = nullptr;
  }
}

void PayloadReturns::FreeEverything() {
  if (m_filling != nullptr) {
    for (uint32_t index = 0; index < m_filling->count; ++index) {
      payload::Free(m_filling->blocks[index]);
    }
    m_filling->count = 0;
    m_filling->bytes = 0;
  }
  FreePublished();
}

void PayloadReturns::Push(std::atomic<Chunk*>& stack, Chunk* first, Chunk* last) {
  Chunk* head = stack.load(std::memory_order_relaxed);
  do {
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
    // Last collected first: the allocator hands blocks out again last freed first, so the next
    // posts get them back in the order they were delivered, and the delivery thread reads the
    // next payloads at addresses that go on the way they went before (which the processor
    // prefetches).
    for (uint32_t index = chunk->count; index > 0; --index) {
      payload::Free(chunk->blocks[index - 1]);
    }
    last = chunk;
  }
  Push(m_spare, list, last);
}

void PayloadReturns::DeleteChunks(Chunk* list) {
  while (list != nullptr) {
    Chunk* next = list->next;
    delete list;
    list = next;
  }
}
