// A small number that the calling thread owns while it lives, for data kept per thread in plain
// arrays: a counter that only its owner writes needs no locked read-modify-write, and the lines
// of two threads never bounce between their CPUs. A slot goes back to the pool when its thread
// ends and is handed to a thread that starts later, so a process that starts a thread per call
// does not run out; the new owner goes on from whatever the slot's data holds. While every slot
// is owned, further threads get kThreadSlots, and callers keep one shared entry (updated with
// atomic read-modify-writes) for them.
//
// Handing a slot over orders the old owner's writes before the new owner's (the pool's lock), so
// data that only the owner writes may be written with relaxed loads and stores.
// Any thread.
#pragma once

namespace pt {

constexpr unsigned kThreadSlots = 128;

namespace internal {
// The calling thread's slot plus one; 0 until it first asks.
extern thread_local unsigned t_threadSlotPlusOne;
unsigned TakeThreadSlot();
}  // namespace internal

// The calling thread's slot: below kThreadSlots, or kThreadSlots when every slot is owned.
inline unsigned ThreadSlot() {
  unsigned plusOne = internal::t_threadSlotPlusOne;
  return plusOne != 0 ? plusOne - 1 : internal::TakeThreadSlot();
}

}  // namespace pt
