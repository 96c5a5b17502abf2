// pt::thread's faults that end the process, each checked in a child process.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include "runtime/pt_thread.h"

namespace {

TEST(PtThreadDeathTest, WaitforOnItselfIsFatal) {
  class WaitsForItself : public pt::thread {
   public:
    WaitsForItself() : pt::thread(false) {}

   protected:
    void run() override { waitfor(); }
  };
  EXPECT_EXIT(
      {
        WaitsForItself thread;
        thread.start();
        pt::sleepms(5000);
      },
      ::testing::ExitedWithCode(0xC002F & 0xFF),
      "\nInternal \\[c002f\\]: Can not waitfor\\(\\) on myself\n");
}

TEST(PtThreadDeathTest, WaitforOnAutofreeIsFatal) {
  // Waits until the process ends: its waitfor is the fault, not its end.
  class Autofree : public pt::thread {
   public:
    explicit Autofree(pt::semaphore& go) : pt::thread(true), m_go(go) {}

   protected:
    void run() override { m_go.wait(); }

   private:
    pt::semaphore& m_go;
  };
  EXPECT_EXIT(
      {
        static pt::semaphore go(0);
        auto* thread = new Autofree(go);
        thread->start();
        thread->waitfor();
      },
      ::testing::ExitedWithCode(0xC0030 & 0xFF),
      "\nInternal \\[c0030\\]: Can not waitfor\\(\\) on an autofree thread\n");
}

// A started joinable thread destroyed without waitfor is detached: its OS thread goes on and
// frees its own resources. Checked in a child process whose thread never ends, so that nothing
// touches the destroyed object.
TEST(PtThreadDeathTest, DestroyedWithoutWaitforIsDetached) {
  class Blocked : public pt::thread {
   public:
    explicit Blocked(pt::semaphore& entered) : pt::thread(false), m_entered(entered) {}

   protected:
    void run() override {
      m_entered.post();
      pause();
    }

   private:
    pt::semaphore& m_entered;
  };
  EXPECT_EXIT(
      {
        pt::semaphore entered(0);
        auto* thread = new Blocked(entered);
        thread->start();
        entered.wait();
        pthread_t id = thread->get_handle();
        delete thread;
        pthread_attr_t attributes;
        int state = -1;
        if (pthread_getattr_np(id, &attributes) == 0) {
          pthread_attr_getdetachstate(&attributes, &state);
        }
        _exit(state == PTHREAD_CREATE_DETACHED ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
