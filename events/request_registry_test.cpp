#include "events/request_registry.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Which thread may post under which key: a registered reader whose key is not cancelled. Each
// step changes the registry, then asks for this thread's entry under key 5.
TEST(RequestRegistry, AReaderMayPostUnlessItsKeyIsCancelled) {
  struct Step {
    const char* what;
    char op;  // 't' track, 'u' untrack, 'c' cancel, 'r' revive
    uint32_t key;
    bool found;
  } steps[] = {
      {"no reader yet", 'r', 5, false},
      {"key 0 serves no request", 't', 0, false},
      {"a reader", 't', 5, true},
      {"tracked twice: still one entry", 't', 5, true},
      {"another key cancelled", 'c', 6, true},
      {"its key cancelled", 'c', 5, false},
      {"revived by a new request", 'r', 5, true},
      {"untracking key 0 removes nothing", 'u', 0, true},
      {"its Read ended", 'u', 5, false},
  };
  RequestRegistry registry;
  pthread_t self = pthread_self();
  ReaderEntry* first = nullptr;
  for (const Step& step : steps) {
    switch (step.op) {
      case 't':
        registry.TrackReader(step.key, self, true);
        break;
      case 'u':
        registry.TrackReader(step.key, self, false);
        break;
      case 'c':
        registry.Cancel(step.key);
        break;
      case 'r':
        registry.Revive(step.key);
        break;
    }
    ReaderEntry* entry = registry.FindReader(5, self);
    EXPECT_EQ(entry != nullptr, step.found) << step.what;
    if (entry != nullptr) {
      first = first == nullptr ? entry : first;
      EXPECT_EQ(entry, first) << step.what << ": the same entry while the Read runs";
    }
  }
}

// The registry's bound: an answer with a key cancelled among the latest cancellations is
// refused; once that many newer keys are cancelled, it is accepted again.
TEST(RequestRegistry, RemembersTheLatestCancellations) {
  const uint32_t kCapacity = CancelledKeys::kDefaultCapacity;
  RequestRegistry registry;
  pthread_t self = pthread_self();
  registry.TrackReader(1, self, true);
  EXPECT_FALSE(registry.Cancel(0xC0FFEE));
  for (uint32_t key = 1; key < kCapacity; ++key) {
    ASSERT_FALSE(registry.Cancel(key)) << key;
  }
  EXPECT_EQ(registry.FindReader(0xC0FFEE, self), nullptr) << "still among the latest";
  EXPECT_TRUE(registry.Cancel(kCapacity)) << "the bound forgets the oldest";
  EXPECT_NE(registry.FindReader(0xC0FFEE, self), nullptr);
  EXPECT_EQ(registry.FindReader(kCapacity, self), nullptr);
  registry.TrackReader(1, self, false);
}

// Runs TakeSlot on its own thread and tells what it answered.
class SlotTaker {
 public:
  SlotTaker(RequestRegistry& registry, ReaderEntry* entry, void* buffer)
      : m_thread([this, &registry, entry, buffer] {
          m_answer = registry.TakeSlot(entry, buffer) ? 1 : 0;
        }) {}
  ~SlotTaker() {
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }
  // -1 while TakeSlot waits, then 1 (taken) or 0 (refused).
  int Answer() const { return m_answer.load(); }
  int Join() {
    m_thread.join();
    return m_answer.load();
  }

 private:
  std::atomic<int> m_answer{-1};
  std::thread m_thread;
};

// A reader has one buffer in flight: its next post waits until that buffer is freed (the free of
// another buffer does not do), and once the readers are released every wait ends refused.
TEST(RequestRegistry, TheNextAnswerWaitsUntilThePreviousBufferIsFreed) {
  RequestRegistry registry;
  registry.TrackReader(5, pthread_self(), true);
  ReaderEntry* entry = registry.FindReader(5, pthread_self());
  ASSERT_NE(entry, nullptr);
  int first = 0;
  int second = 0;
  int third = 0;
  int unrelated = 0;
  EXPECT_TRUE(registry.TakeSlot(entry, &first)) << "the first answer goes at once";
  {
    SlotTaker taker(registry, entry, &second);
    registry.BufferFreed(&unrelated);
    registry.BufferFreed(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(taker.Answer(), -1) << "the first buffer is still in flight";
    registry.BufferFreed(&first);
    EXPECT_EQ(taker.Join(), 1);
  }
  {
    SlotTaker taker(registry, entry, &third);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(taker.Answer(), -1) << "the second buffer is in flight";
    registry.ReleaseAllReaders();
    EXPECT_EQ(taker.Join(), 0) << "released: refused";
  }
  registry.BufferFreed(&second);
  EXPECT_FALSE(registry.TakeSlot(entry, &third)) << "after the release no reader waits";
  registry.TrackReader(5, pthread_self(), false);
}

}  // namespace
