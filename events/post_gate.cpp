#include "events/post_gate.h"

#include "runtime/asymmetric_barrier.h"

// Why a post never slips in after the close, and no wake-up is lost: a post counts itself in (or
// out), then looks at m_open; Close clears m_open, then passes the heavy side of an asymmetric
// barrier before anything counts. So a post either sees the gate closed, or its count is seen
// by the closing thread's Inside; a post that enters after the close leaves again at once.

namespace {

void Add(std::atomic<uint64_t>& counter, bool shared) {
  if (shared) {
    counter.fetch_add(1, std::memory_order_release);
  } else {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
}

}  // namespace

bool PostGate::Enter() {
  unsigned slot = pt::ThreadSlot();
  Add(m_passes[slot].entered, slot == pt::kThreadSlots);
  pt::LightBarrier();
  if (m_open.load(std::memory_order_relaxed)) {
    return true;
  }
  Leave();
  return false;
}

void PostGate::Leave() {
  // A thread may get its slot between its entry and its exit; only the sums matter.
  unsigned slot = pt::ThreadSlot();
  Add(m_passes[slot].left, slot == pt::kThreadSlots);
  pt::LightBarrier();
  if (!m_open.load(std::memory_order_relaxed)) {
    NotifyLeft();
  }
}

void PostGate::Close() {
  m_open.store(false);
  pt::HeavyBarrier();
}

uint64_t PostGate::Inside() const {
  // Exits first: a post's exit comes after its entry, so every exit counted has its entry
  // counted too, and the difference is never below the posts truly inside.
  uint64_t left = 0;
  for (const Passes& passes : m_passes) {
    left += passes.left.load(std::memory_order_acquire);
  }
  uint64_t entered = 0;
  for (const Passes& passes : m_passes) {
    entered += passes.entered.load(std::memory_order_acquire);
  }
  return entered - left;
}

void PostGate::WaitUntilEmpty() {
  pt::MutexLock lock(m_mutex);
  while (Inside() != 0) {
    m_empty.Wait(m_mutex);
  }
}

void PostGate::NotifyLeft() {
  pt::MutexLock lock(m_mutex);
  m_empty.SignalAll();
}
