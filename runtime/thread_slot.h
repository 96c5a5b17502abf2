// A small number that the calling thread owns while it lives, for data kept per thread in plain
// arrays: a counter that only its owner writes needs no locked read-modify-write, and the lines
// of two threads never bounce between their CPUs. A slot goes back to the pool when its thread
// ends and is handed to a thread that starts later, so a process that starts a thread per call
// does not run out; the new owner goes on from whatever the slot's data holds. While every slot
// is owned, further threads get kThreadSlots, and callers keep one shared entry (updated with
// atomic read-modify-writes) for them. A thread gets its slot only at its kCallsBeforeSlot-th
// call, and the shared entry until then: taking a slot and giving it back costs two turns of the
// pool's lock, which a thread that counts once or twice in its life (a call thread) should not
// pay.
//
// Handing a slot over orders the old owner's writes before the new owner's (the pool's lock), so
// data that only the owner writes may be written with relaxed loads and stores.
// Any thread.
#pragma once

namespace pt {

constexpr unsigned kThreadSlots = 128;
constexpr unsigned kCallsBeforeSlot = 64;

namespace internal {
// The calling thread's slot plus one; 0 while it has none.
extern thread_local unsigned t_threadSlotPlusOne;
// Calls made by a thread without a slot since it last asked the pool for one.
extern thread_local unsigned t_callsWithoutSlot;
unsigned TakeThreadSlot();
}  // namespace internal

// The calling thread's slot: below kThreadSlots, or kThreadSlots while it has none (its first
// calls, or every slot is owned).
inline unsigned ThreadSlot() {
  unsigned plusOne = internal::t_threadSlotPlusOne;
  if (plusOne != 0) {
    return plusOne - 1;
  }
  if (++internal::t_callsWithoutSlot < kCallsBeforeSlot) {
    return kThreadSlots;
  }
  return internal::TakeThreadSlot();
}

}  // namespace pt
