#include "events/delivery_wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A post made before the wait is not lost: the wait returns at once.
TEST(DeliveryWakeup, APostBeforeTheWaitReleasesIt) {
  DeliveryWakeup wakeup;
  wakeup.Post();
  wakeup.Post();
  wakeup.Wait();
  wakeup.Post();
  wakeup.Wait();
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
