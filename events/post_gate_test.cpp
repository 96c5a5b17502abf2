#include "events/post_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(PostGate, AdmitsOnlyWhileOpen) {
  PostGate gate;
  EXPECT_FALSE(gate.Enter()) << "not open yet";
  gate.Open();
  ASSERT_TRUE(gate.Enter());
  gate.Leave();
  gate.Close();
  EXPECT_FALSE(gate.Enter());
  gate.WaitUntilEmpty();  // nobody inside: returns
}

// Closing waits for the posts inside, and the last of them to leave ends the wait; refused posts
// passing meanwhile neither end it early nor keep it going.
TEST(PostGate, WaitUntilEmptyEndsWhenTheLastPostInsideLeaves) {
  PostGate gate;
  gate.Open();
  ASSERT_TRUE(gate.Enter());
  ASSERT_TRUE(gate.Enter());
  gate.Close();
  std::atomic<bool> empty{false};
  std::thread closer([&] {
    gate.WaitUntilEmpty();
    empty = true;
  });
  gate.Leave();
  EXPECT_FALSE(gate.Enter()) << "closed";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(empty.load()) << "one post is still inside";
  gate.Leave();
  closer.join();
  EXPECT_TRUE(empty.load());
}

}  // namespace

// Posts hammer the gate from several threads while it closes: once WaitUntilEmpty has returned,
// no post is inside and none gets in any more. Threads come and go, so posts run both with and
// without a thread slot of their own.
TEST(PostGate, NoPostIsInsideOnceTheClosedGateIsEmpty) {
  for (int round = 0; round < 200; ++round) {
    PostGate gate;
    gate.Open();
    std::atomic<bool> emptied{false};
    std::atomic<int> admitted{0};
    std::atomic<int> lateInside{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
      posters.emplace_back([&] {
        while (gate.Enter()) {
          if (emptied.load()) {
            ++lateInside;
          }
          ++admitted;
          gate.Leave();
        }
      });
    }
    while (admitted.load() < 100) {
      std::this_thread::yield();
    }
    gate.Close();
    gate.WaitUntilEmpty();
    emptied = true;
    for (std::thread& poster : posters) {
      poster.join();
    }
    ASSERT_EQ(lateInside.load(), 0) << "round " << round;
  }
}
