#include "events/delivery_wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A post made before the wait is not lost: the wait returns, and what the poster wrote before it
// posted is seen after the wait (`written` is a plain int: only the post and the wait order it).
// Two posts before one wait release that wait only: the next wait returns for the next post, and
// sees what was written before that one.
TEST(DeliveryWakeup, APostBeforeTheWaitReleasesIt) {
  DeliveryWakeup wakeup;
  int written = 0;
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    written = 1;
    wakeup.Post();
    wakeup.Post();
    posted.store(true, std::memory_order_relaxed);
  });
  while (!posted.load(std::memory_order_relaxed)) {
    std::this_thread::yield();
  }
  wakeup.Wait();
  EXPECT_EQ(written, 1);

  // The waiter says it is about to wait; only then is the next value written and posted. A wait
  // that the earlier posts had left released would return without this post, before the write.
  std::atomic<bool> waiting{false};
  int seen = 0;
  std::thread waiter([&] {
    waiting.store(true);
    wakeup.Wait();
    seen = written;
  });
  while (!waiting.load()) {
    std::this_thread::yield();
  }
  written = 2;
  wakeup.Post();
  waiter.join();
  poster.join();
  EXPECT_EQ(seen, 2) << "the wait returned for the earlier posts, before this one";
}

// Many rounds of a sleeper and a poster racing: the waiter sometimes sleeps, sometimes finds the
// post already made. A lost wake-up hangs the test (the test's time limit catches it).
TEST(DeliveryWakeup, NoWakeUpIsLostBetweenPosterAndSleeper) {
  constexpr int kRounds = 20000;
  DeliveryWakeup wakeup;
  std::atomic<int> woken{0};
  std::thread waiter([&] {
    for (int i = 0; i < kRounds; ++i) {
      wakeup.Wait();
      woken.store(i + 1);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    wakeup.Post();
    while (woken.load() <= i) {
      std::this_thread::yield();
    }
  }
  waiter.join();
  EXPECT_EQ(woken.load(), kRounds);
}

}  // namespace
