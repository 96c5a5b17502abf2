#include "runtime/pt_thread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>

namespace {

// A joinable thread whose body is a function; joins in its destructor as the core's threads do.
class FunctionThread : public pt::thread {
 public:
  explicit FunctionThread(std::function<void(FunctionThread&)> body)
      : pt::thread(false), m_body(std::move(body)) {}
  ~FunctionThread() override { waitfor(); }

 protected:
  void run() override { m_body(*this); }

 private:
  std::function<void(FunctionThread&)> m_body;
};

// An autofree thread that waits on a semaphore it does not own, then tells a second one; a third,
// when given, hears of its destruction.
class AutofreeThread : public pt::thread {
 public:
  AutofreeThread(pt::semaphore& go, pt::semaphore& done, pt::semaphore* destroyed = nullptr)
      : pt::thread(true), m_go(go), m_done(done), m_destroyed(destroyed) {}
  ~AutofreeThread() override {
    if (m_destroyed != nullptr) {
      m_destroyed->post();
    }
  }

 protected:
  void run() override { m_go.wait(); }
  void cleanup() override { m_done.post(); }

 private:
  pt::semaphore& m_go;
  pt::semaphore& m_done;
  pt::semaphore* m_destroyed;
};

TEST(PtThread, StartTwiceCreatesOneThread) {
  std::atomic<int> runs{0};
  FunctionThread thread([&](FunctionThread&) { ++runs; });
  thread.start();
  thread.start();
  thread.waitfor();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(thread.is_finished());
}

TEST(PtThread, SignalPostsOnceAndWaitsignalReportsIt) {
  FunctionThread thread([](FunctionThread&) {});
  EXPECT_FALSE(thread.waitsignal(0)) << "no signal yet: returns false at once";
  thread.signal();
  thread.signal();
  EXPECT_TRUE(thread.is_signaled());
  EXPECT_TRUE(thread.waitsignal(0));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(thread.waitsignal(50)) << "the second signal must not have posted again";
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(45));
}

TEST(PtThread, BodyStopsWhenSignalled) {
  FunctionThread thread([](FunctionThread& self) {
    while (!self.is_signaled()) {
      self.waitsignal(-1);
    }
  });
  thread.start();
  thread.signal();
  thread.waitfor();
  EXPECT_TRUE(thread.is_finished());
}

TEST(PtThread, WaitforTwiceReturnsAtOnceAndNeverStartedIsNotJoined) {
  FunctionThread thread([](FunctionThread&) {});
  thread.start();
  thread.waitfor();
  thread.waitfor();
  EXPECT_EQ(thread.get_handle(), pthread_t{});

  FunctionThread never_started([](FunctionThread&) {});
  never_started.waitfor();
}

TEST(PtThread, AutofreeThreadDeletesItselfAfterCleanup) {
  // Static: the thread may still be inside a post when the test has returned.
  static pt::semaphore go(0);
  static pt::semaphore done(0);
  static pt::semaphore destroyed(0);
  (new AutofreeThread(go, done, &destroyed))->start();
  go.post();
  done.wait();       // cleanup ran
  destroyed.wait();  // and then the object deleted itself (ASan also checks that it was freed)
}

// A creation that fails leaves the thread as if never started: the caller keeps it and may try
// again; the process goes on.
TEST(PtThread, TryStartThatFailsReportsItAndCanBeRepeated) {
  std::atomic<int> runs{0};
  FunctionThread thread([&](FunctionThread&) { ++runs; });
  pt::thread::fail_next_starts_for_test(1);
  EXPECT_EQ(thread.try_start(), EAGAIN);
  EXPECT_EQ(thread.try_start(), 0);
  EXPECT_EQ(thread.try_start(), 0) << "started already: nothing more";
  thread.waitfor();
  EXPECT_EQ(runs.load(), 1);

  pt::semaphore go(0);
  pt::semaphore done(0);
  auto* orphan = new AutofreeThread(go, done);
  pt::thread::fail_next_starts_for_test(1);
  ASSERT_NE(orphan->try_start(), 0);
  delete orphan;  // never ran: still the caller's (ASan reports a leak otherwise)
}

}  // namespace
