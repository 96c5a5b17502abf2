/*
 * Tests of the counting semaphores and the trigger across real threads. Timed checks use
 * steady_clock with a few milliseconds of slack. Each test releases every thread it starts before
 * joining it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/pt_semaphore.h"
#include "runtime/pt_trigger.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(PtSync, TimedsemWaitZeroTakesAUnitOrReturnsAtOnce) {
  pt::timedsem sem(1);
  EXPECT_TRUE(sem.wait(0));
  // With an empty count and a zero time-out, the wait returns false at once instead of blocking.
  EXPECT_FALSE(sem.wait(0)) << "empty, and nobody posts: returns instead of waiting";
  sem.post();
  sem.post();
  EXPECT_TRUE(sem.wait(0));
  EXPECT_TRUE(sem.wait(0));
  EXPECT_FALSE(sem.wait(0));
}

TEST(PtSync, TimedsemTimedWaitRunsItsTimeAndIsEndedByAPost) {
  pt::timedsem sem(0);
  auto begin = steady_clock::now();
  EXPECT_FALSE(sem.wait(120));
  // The 115 ms bound leaves 5 ms below the 120 ms time-out as slack.
  EXPECT_GE(steady_clock::now() - begin, milliseconds(115));

  std::thread poster([&] {
    std::this_thread::sleep_for(milliseconds(20));
    sem.post();
  });
  EXPECT_TRUE(sem.wait(-1));
  poster.join();
  poster = std::thread([&] { sem.post(); });
  // The post may come before the wait or during it; either way the count makes the wait return
  // true.
  EXPECT_TRUE(sem.wait(10000));
  poster.join();
}

TEST(PtSync, SemaphorePostWakesAWaiterOnAnotherThread) {
  pt::semaphore sem(0);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    sem.wait();
    woke = true;
  });
  sem.post();
  waiter.join();
  EXPECT_TRUE(woke);
}

// Starts a thread that waits on the trigger and reports when its wait has returned.
class TriggerWaiter {
 public:
  explicit TriggerWaiter(pt::trigger& trigger)
      : m_thread([this, &trigger] {
          trigger.wait();
          m_returned = true;
        }) {}
  // The destructor joins, so the test must post the trigger before a waiter goes out of scope.
  ~TriggerWaiter() { m_thread.join(); }
  bool Returned() const { return m_returned; }

 private:
  std::atomic<bool> m_returned{false};
  // Declared after m_returned so that the thread starts only once the flag is initialised.
  std::thread m_thread;
};

TEST(PtSync, TriggerAutoresetReleasesOneWaitPerSetting) {
  pt::trigger trigger(true, false);
  trigger.post();
  trigger.post();
  trigger.wait();  // returns: the state was set, and clears again
  TriggerWaiter waiter(trigger);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(waiter.Returned()) << "two posts before a wait must release one wait only";
  // This post releases the waiter so that its destructor's join returns.
  trigger.post();
}

TEST(PtSync, TriggerManualStaysSetUntilResetAndWakesEveryWaiter) {
  pt::trigger trigger(false, true);
  trigger.wait();
  trigger.wait();
  trigger.reset();
  {
    TriggerWaiter first(trigger);
    TriggerWaiter second(trigger);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(first.Returned());
    EXPECT_FALSE(second.Returned());
    // Both waiters are released before their destructors join at the end of the scope.
    trigger.post();
  }
  // A manual trigger stays set after the post, so this wait returns at once.
  trigger.wait();
}

}  // namespace
