// Plug-ins that misbehave without crashing: a Write that blocks for seconds, an Unload that
// fails, a plug-in that keeps what it is given forever while others post. The stop sequence still
// ends, nothing is lost, nothing leaks. (A Read blocked until stop, a reader blocked in flow
// control and posts after Close are in stop_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "events/payload_memory.h"
#include "tests/support/core_test_peer.h"
#include "tests/support/plugin_host.h"

namespace {

using Clock = std::chrono::steady_clock;

// A Write that takes two seconds holds up the delivery of everything queued behind it; once it
// returns, every event reaches the other receiver, in the order posted.
TEST(Faults, WriteBlockingForSecondsDelaysButLosesNothing) {
  int64_t baseline = payload::LiveBlocks();
  PluginHost host;
  host.Add("poster.so", "id 0x10");
  host.Add("slow.so", "id 0x11 acceptsWrite 1 mask3 0xFFFFFFFF writeDelayMs 2000");
  host.Add("fast.so", "id 0x12 acceptsWrite 1 mask1 0xFFFFFFFF");
  host.Start();
  ASSERT_EQ(host.PostFrom("poster.so", MakeEvent(0x10, 0x08, 1, "slow")), TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("slow.so", "write", 1));
  Clock::time_point blocked = Clock::now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(host.PostFrom("poster.so", MakeEvent(0x10, 0x02, 1, "e" + std::to_string(i))),
              TILO_RESULT_DONE)
        << "posting does not wait for delivery";
  }
  EXPECT_LT(Clock::now() - blocked, std::chrono::milliseconds(1500));
  ASSERT_TRUE(host.log().WaitForCount("fast.so", "write", 20)) << host.log().Dump();
  EXPECT_GE(Clock::now() - blocked, std::chrono::milliseconds(1500));
  std::vector<ProbeLine> writes = host.log().Lines("fast.so", "write");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(writes[i]["text"], "e" + std::to_string(i));
  }
  host.Stop();
  EXPECT_EQ(payload::LiveBlocks(), baseline);
}

// Stop waits for a Write that is still blocked: the delivery thread ends its drain (every event
// queued before the stop still reaches its receiver) before the plug-ins are closed.
TEST(Faults, StopDuringABlockedWriteWaitsForTheDrain) {
  int64_t baseline = payload::LiveBlocks();
  PluginHost host;
  host.Add("poster.so", "id 0x10");
  host.Add("slow.so", "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF writeDelayMs 500");
  host.Start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(host.PostFrom("poster.so", MakeEvent(0x10, 0x02, 1, "queued")), TILO_RESULT_DONE);
  }
  ASSERT_TRUE(host.log().WaitForCount("slow.so", "write", 1));
  host.Stop();
  EXPECT_EQ(host.log().Lines("slow.so", "write").size(), 3u) << host.log().Dump();
  EXPECT_EQ(host.log().Lines("", "unload").size(), 2u) << host.log().Dump();
  EXPECT_EQ(payload::LiveBlocks(), baseline);
}

// A plug-in whose own thread posts faster than the receivers take the events: the stop must not
// wait for a queue that never empties. Everything queued before the stop still arrives; what is
// posted while the last drain runs is freed undelivered.
TEST(Faults, StopEndsWhilePostsOutpaceDelivery) {
  int64_t baseline = payload::LiveBlocks();
  PluginHost host;
  host.Add("spammer.so", "id 0x10 poster 1");
  host.Add("slow.so", "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF writeDelayMs 3");
  host.Start();
  ASSERT_TRUE(host.log().WaitForCount("slow.so", "write", 50));
  std::atomic<bool> stopped{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !stopped; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!stopped) {
      fprintf(stderr, "Stop did not end within 20 s while a plug-in kept posting\n");
      std::_Exit(1);  // the Stop cannot be recovered from
    }
  });
  host.Stop();
  stopped = true;
  watchdog.join();
  EXPECT_EQ(payload::LiveBlocks(), baseline);
  EXPECT_EQ(host.log().Lines("spammer.so", "late-post").at(0).Number("result"),
            TILO_RESULT_REFUSED);
}

// Failing Close (the probe's returns 7) and Unload results are ignored: every plug-in is still
// unloaded, in the close order, and kept buffers of a plug-in that never releases are freed.
TEST(Faults, FailingUnloadAndBuffersNeverReleased) {
  int64_t baseline = payload::LiveBlocks();
  PluginHost host;
  host.Add("poster.so", "id 0x10 poster 1 unloadReturn -5");
  host.Add("keeper.so",
           "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF writeKeep 1 holdForever 1 unloadReturn 9");
  host.Add("other.so", "id 0x12 acceptsWrite 1 mask1 0xFFFFFFFF");
  host.Start();
  ASSERT_TRUE(host.log().WaitForCount("keeper.so", "write", 20));
  host.Stop();
  EXPECT_EQ(host.log().Lines("", "unload").size(), 3u) << host.log().Dump();
  EXPECT_FALSE(host.IsLoaded("poster.so"));
  EXPECT_FALSE(host.IsLoaded("keeper.so"));
  EXPECT_TRUE(CoreTestPeer::Plugins(host.core()).empty());
  EXPECT_EQ(payload::LiveBlocks(), baseline) << "kept buffers are freed after the last Unload";
}

}  // namespace
