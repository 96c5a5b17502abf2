// A full memory barrier split unevenly between a frequent side and a rare side. Of "store A,
// Light, load B" on a frequent thread and "store B, Heavy, load A" on a rare one, at least one
// load sees the other side's store, as with a full fence on both sides. Light costs the frequent
// side a compiler barrier only; Heavy makes every running thread of the process pass a full
// barrier (the membarrier system call, private expedited). Where the kernel refuses membarrier,
// both sides pay a full fence, which is as correct and only slower.
// Any thread.
#pragma once

#include <atomic>

namespace pt {

namespace internal {
// Whether the process is registered for expedited membarrier; asked once.
bool ExpeditedMembarrier();
void MembarrierAllThreads();
}  // namespace internal

inline void LightBarrier() {
  static const bool expedited = internal::ExpeditedMembarrier();
  if (expedited) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

inline void HeavyBarrier() {
  static const bool expedited = internal::ExpeditedMembarrier();
  if (expedited) {
    internal::MembarrierAllThreads();
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

}  // namespace pt
