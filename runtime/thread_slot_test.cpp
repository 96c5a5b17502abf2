#include "runtime/thread_slot.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "runtime/pt_semaphore.h"

namespace {

// A thread's slot once it has asked often enough to get one.
unsigned SlotAfterWarmUp() {
  unsigned slot = pt::kThreadSlots;
  for (unsigned call = 0; call < pt::kCallsBeforeSlot; ++call) {
    slot = pt::ThreadSlot();
  }
  return slot;
}

unsigned SlotOfNewThread() {
  unsigned slot = 0;
  std::thread([&] { slot = SlotAfterWarmUp(); }).join();
  return slot;
}

// A thread that counts once or twice (a call thread) uses the shared entry, never a slot.
TEST(ThreadSlot, FirstCallsGetTheSharedEntry) {
  std::thread([] {
    for (unsigned call = 1; call < pt::kCallsBeforeSlot; ++call) {
      ASSERT_EQ(pt::ThreadSlot(), pt::kThreadSlots) << "call " << call;
    }
    EXPECT_LT(pt::ThreadSlot(), pt::kThreadSlots);
  }).join();
}

// Live threads own different slots; once every slot is owned, the next thread is told so; and a
// thread that ends gives its slot back, so threads started one per call never run out.
TEST(ThreadSlot, LiveThreadsOwnDistinctSlotsAndEndedThreadsGiveThemBack) {
  std::vector<std::thread> holders;
  std::vector<unsigned> slots(pt::kThreadSlots + 1);
  pt::semaphore taken(0), release(0);
  for (unsigned index = 0; index <= pt::kThreadSlots; ++index) {
    holders.emplace_back([&, index] {
      slots[index] = SlotAfterWarmUp();
      EXPECT_EQ(pt::ThreadSlot(), slots[index]) << "a thread keeps its slot";
      taken.post();
      release.wait();
    });
  }
  for (size_t index = 0; index < holders.size(); ++index) {
    taken.wait();
  }
  // The test's own thread may hold a slot too, so up to two of the holders may find none.
  std::set<unsigned> owned;
  unsigned without = 0;
  for (unsigned slot : slots) {
    if (slot == pt::kThreadSlots) {
      ++without;
    } else {
      EXPECT_TRUE(owned.insert(slot).second) << "slot " << slot << " owned twice";
    }
  }
  EXPECT_GE(without, 1u);
  EXPECT_LE(without, 2u);
  for (size_t index = 0; index < holders.size(); ++index) {
    release.post();
  }
  for (std::thread& holder : holders) {
    holder.join();
  }
  for (unsigned call = 0; call < 3 * pt::kThreadSlots; ++call) {
    ASSERT_LT(SlotOfNewThread(), pt::kThreadSlots) << "call " << call;
  }
}

}  // namespace
