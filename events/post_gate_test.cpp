#include "events/post_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
