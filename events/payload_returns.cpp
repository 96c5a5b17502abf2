#include "events/payload_returns.h"

#include "events/payload_memory.h"

void PayloadReturns::Collect(void* block) {
  Link* link = static_cast<Link*>(block);
  link->next = m_collected;
  if (m_collected == nullptr) {
    m_collectedTail = link;
  }
  m_collected = link;
}

// Posts only ever take the whole list, so a link that a post has taken never comes back into the
// list under the compare-and-swap (no ABA).
void PayloadReturns::Publish() {
  if (m_collected == nullptr) {
    return;
  }
  Link* head = m_published.load(std::memory_order_relaxed);
  do {
    m_collectedTail->next = head;
  } while (!m_published.compare_exchange_weak(head, m_collected, std::memory_order_release,
                                              std::memory_order_relaxed));
  m_collected = nullptr;
  m_collectedTail = nullptr;
}

void PayloadReturns::FreeEverything() {
  FreeList(m_collected);
  m_collected = nullptr;
  m_collectedTail = nullptr;
  FreeList(m_published.exchange(nullptr, std::memory_order_acquire));
}

void PayloadReturns::FreeList(Link* list) {
  while (list != nullptr) {
    Link* next = list->next;
    payload::Free(list);
    list = next;
  }
}
