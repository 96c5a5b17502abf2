// The stop sequence ends in bounded time whenever the plug-ins' own entries return: no call
// thread is left inside a closed library, no reader is left blocked, no buffer left allocated.
#include <gtest/gtest.h>

#include "events/payload_memory.h"
#include "tests/support/core_test_peer.h"
#include "tests/support/plugin_host.h"

namespace {

TEST(Stop, ReadStillRunningAtStopIsWaitedForBeforeItsUnload) {
  PluginHost host;
  host.Add("asker.so", "id 0x10");
  host.Add("r.so",
           "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF readBlocks 1 readAnswers 1 "
           "answerDelayMs 0");
  host.Start();
  ASSERT_EQ(host.PostFrom("asker.so", MakeEvent(0, 0x02, 1, "q")), TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("r.so", "read", 1));
  host.Stop();
  EXPECT_LT(host.log().IndexOf("r.so", "close"), host.log().IndexOf("r.so", "read-end"));
  EXPECT_LT(host.log().IndexOf("r.so", "read-end"), host.log().IndexOf("r.so", "unload"))
      << host.log().Dump();
}

TEST(Stop, LoadTimeIoctlStillRunningIsWaitedFor) {
  PluginHost host;
  host.Add("slow.so", "id 0x11 loadIoctl 1 loadIoctlDelayMs 300");
  host.Start();
  host.Stop();
  EXPECT_LT(host.log().IndexOf("slow.so", "load-ioctl-end"),
            host.log().IndexOf("slow.so", "unload"))
      << host.log().Dump();
}

// A reader whose first answer is kept forever blocks in the callback with its second answer;
// the stop releases it (its post is refused) instead of waiting for it forever.
TEST(Stop, ReaderBlockedInFlowControlIsReleasedAndRefused) {
  PluginHost host;
  int64_t baseline = payload::LiveBlocks();
  host.Add("keeper.so", "id 0x10 acceptsWrite 1 mask3 0xFFFFFFFF writeKeep 1 holdForever 1");
  host.Add("r.so",
           "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF readAnswers 2 answerType 0x08 "
           "answerClass 4");
  host.Start();
  ASSERT_EQ(host.PostFrom("keeper.so", MakeEvent(0, 0x02, 1, "q", 3)), TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("keeper.so", "write", 1)) << host.log().Dump();
  host.Stop();
  std::vector<ProbeLine> second = host.log().Lines("r.so", "answer 1");
  ASSERT_EQ(second.size(), 1u) << host.log().Dump();
  EXPECT_EQ(second[0].Number("result"), TILO_RESULT_REFUSED);
  EXPECT_EQ(payload::LiveBlocks(), baseline) << "the kept buffer is freed after the unload";
}

// A plug-in's own thread posts until its Unload: what it queued after delivery ended is freed
// undelivered, what it posts after its Close is refused; kept buffers are freed after Unload.
TEST(Stop, QueuedAndKeptBuffersAreFreedAndLatePostsRefused) {
  PluginHost host;
  int64_t baseline = payload::LiveBlocks();
  host.Add("spammer.so", "id 0x10 poster 1");
  host.Add("keeper.so", "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF writeKeep 1 holdForever 1");
  host.Start();
  ASSERT_TRUE(host.log().WaitForCount("keeper.so", "write", 5));
  host.Stop();
  EXPECT_EQ(payload::LiveBlocks(), baseline);
  ProbeLine late = host.log().Lines("spammer.so", "late-post").at(0);
  EXPECT_EQ(late.Number("result"), TILO_RESULT_REFUSED) << "posts after Close are refused";
  EXPECT_LT(host.log().IndexOf("spammer.so", "late-post"),
            host.log().IndexOf("spammer.so", "unload"));
}

TEST(Stop, CloseThatReturnsAnErrorStillGetsUnloadAndSoDoTheOthers) {
  PluginHost host;
  host.Add("a.so", "id 1");
  host.Add("b.so", "id 2");
  host.Start();
  host.Stop();  // the probe's Close returns 7
  EXPECT_EQ(host.log().Lines("", "unload").size(), 2u);
  EXPECT_TRUE(CoreTestPeer::Plugins(host.core()).empty());
  EXPECT_FALSE(CoreTestPeer::HasWakeup(host.core()));
}

}  // namespace
