#include "runtime/thread_slot.h"

#include <atomic>
#include <bitset>

#include "runtime/mutex.h"

namespace pt {
namespace internal {

thread_local unsigned t_threadSlotPlusOne = 0;
thread_local unsigned t_callsWithoutSlot = 0;

namespace {

// The pool. Never destroyed: threads may end (and give their slot back) while the process exits.
struct SlotPool {
  Mutex mutex;
  std::bitset<kThreadSlots> owned GUARDED_BY(mutex);
  std::atomic<unsigned> ownedCount{0};  // written under the lock
};

SlotPool& Pool() {
  static SlotPool* pool = new SlotPool;
  return *pool;
}

// Set once the thread has given its slot back (its thread-local objects are being destroyed):
// whatever it still counts from then on goes to the shared entry.
thread_local bool t_slotGivenBack = false;

// Gives the thread's slot back when the thread ends.
struct SlotOwner {
  unsigned slot = kThreadSlots;
  ~SlotOwner() {
    t_threadSlotPlusOne = 0;
    t_slotGivenBack = true;
    if (slot < kThreadSlots) {
      SlotPool& pool = Pool();
      MutexLock lock(pool.mutex);
      pool.owned.reset(slot);
      pool.ownedCount.store(pool.ownedCount.load(std::memory_order_relaxed) - 1,
                            std::memory_order_relaxed);
    }
  }
};
thread_local SlotOwner t_owner;

}  // namespace

unsigned TakeThreadSlot() {
  SlotPool& pool = Pool();
  // A thread that finds none asks again after as many calls, since a slot may have been given
  // back meanwhile.
  t_callsWithoutSlot = 0;
  if (t_slotGivenBack || pool.ownedCount.load(std::memory_order_relaxed) == kThreadSlots) {
    return kThreadSlots;
  }
  MutexLock lock(pool.mutex);
  for (unsigned slot = 0; slot < kThreadSlots; ++slot) {
    if (!pool.owned.test(slot)) {
      pool.owned.set(slot);
      pool.ownedCount.store(pool.ownedCount.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
      t_owner.slot = slot;
      t_threadSlotPlusOne = slot + 1;
      return slot;
    }
  }
  return kThreadSlots;
}

}  // namespace internal
}  // namespace pt
