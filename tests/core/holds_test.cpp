// Buffer holds: a payload lives while the Core or a plug-in that kept it holds it, and is freed
// once, when the last hold goes. Releases of buffers not held free nothing (ASan proves it).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "events/hold_table.h"
#include "events/payload_memory.h"
#include "tests/support/gate_plugin.h"
#include "tests/support/plugin_host.h"

namespace {

class Holds : public ::testing::Test {
 protected:
  static constexpr uint64_t kStartupNotices = 2;

  void Start(const std::string& secondKeeper) {
    m_host.Add("sender.so", "id 0x10");
    m_host.Add("k1.so", "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF writeKeep 1");
    m_host.Add("k2.so", secondKeeper);
    StartHost();
  }
  // Starts the host and waits until its start-up notices (module status and settings) have been
  // delivered, so that each delivery the test counts is its own.
  void StartHost() {
    m_host.Start();
    ASSERT_TRUE(m_host.WaitUntilQuiet(kStartupNotices));
    m_baseline = payload::LiveBlocks();
  }
  // Posts one event and waits until its delivery has ended: every receiver called, and the
  // buffer freed unless someone keeps it.
  void Deliver(const std::string& text, uint32_t type = 0x02) {
    uint64_t delivered = m_host.Delivered();
    ASSERT_EQ(
        m_host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(type).Class(1).Payload(text)),
        TILO_RESULT_DONE);
    ASSERT_TRUE(m_host.WaitForDelivered(delivered + 1));
  }
  int64_t Live() const { return payload::LiveBlocks() - m_baseline; }

  PluginHost m_host;
  int64_t m_baseline = 0;
};

// The core's own holder ID is no plug-in's to release: a release posted with it leaves the
// delivery's hold in place, so a keeper's release during the delivery does not free the buffer
// under the receivers still to come (before: freed at once, and read after the free by them).
TEST_F(Holds, ReleaseInTheCoresNameLeavesTheDeliveryHold) {
  PluginHost& host = m_host;
  // k1 is first in the table (the front ID); the gate holds the delivery up after it.
  host.Add("k1.so", "id 0x60000 acceptsWrite 1 mask1 0xFFFFFFFF writeKeep 1");
  host.Add("k2gate.so", "", "gate");
  host.Add("k3.so", "id 0x13 acceptsWrite 1 mask1 0xFFFFFFFF");
  host.Add("sender.so", "id 0x10");
  host.Start();
  Gate gate(host, "k2gate.so");
  ASSERT_TRUE(host.WaitUntilQuiet(2));
  int64_t live = payload::LiveBlocks();
  const std::string text = "still-held-by-the-delivery";
  ASSERT_EQ(host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(0x02).Class(1).Payload(text)),
            TILO_RESULT_DONE);
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return gate.Entered() == 1; }));
  const void* buffer = reinterpret_cast<const void*>(
      std::stoull(host.log().Lines("k1.so", "write").at(0)["data"], nullptr, 16));
  CoreEvent release = TestEvent().Sender(TILO_CORE_SENDER_ID).Type(TILO_TYPE_RELEASE).Class(0);
  release.fields.data = buffer;
  EXPECT_EQ(host.PostFrom("sender.so", release), TILO_RESULT_DONE);
  EXPECT_EQ(host.PostFrom("sender.so", release), TILO_RESULT_DONE);
  host.ReleaseAll("k1.so");
  EXPECT_EQ(payload::LiveBlocks(), live + 1) << "the delivery still holds it";
  gate.Open();
  ASSERT_TRUE(host.log().WaitForCount("k3.so", "write", 1)) << host.log().Dump();
  EXPECT_EQ(host.log().Lines("k3.so", "write").at(0)["text"], text);
  EXPECT_TRUE(ProbeLog::WaitUntil([&] { return payload::LiveBlocks() == live; }))
      << "freed once, when the delivery ends";
}

TEST_F(Holds, KeptBufferLivesUntilTheKeepersRelease) {
  Start("id 0x12 acceptsWrite 1 mask1 0xFFFFFFFF");
  Deliver("kept");
  EXPECT_EQ(Live(), 1) << "k1 keeps it";
  m_host.ReleaseAll("k1.so");
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(m_host.log().Lines("k1.so", "release").at(0).Number("result"), TILO_RESULT_DONE);
}

TEST_F(Holds, TwoKeepersFreeItAfterTheSecondRelease) {
  Start("id 0x12 acceptsWrite 1 mask1 0xFFFFFFFF writeKeep 1");
  Deliver("kept twice");
  EXPECT_EQ(Live(), 1);
  m_host.ReleaseAll("k2.so");
  EXPECT_EQ(Live(), 1);
  m_host.ReleaseAll("k1.so");
  EXPECT_EQ(Live(), 0);
}

TEST_F(Holds, UnkeptBufferIsFreedAfterTheLastCallOfItsDelivery) {
  Start("id 0x12 acceptsWrite 1 mask1 0xFFFFFFFF");
  m_host.ReleaseAll("k1.so");  // nothing kept yet
  Deliver("one");
  m_host.ReleaseAll("k1.so");
  EXPECT_EQ(Live(), 0);
}

TEST_F(Holds, ForeignAndDoubleReleasesFreeNothing) {
  Start("id 0x12 acceptsWrite 1 mask1 0xFFFFFFFF writeKeep 1");
  Deliver("shared");
  const void* buffer = reinterpret_cast<const void*>(
      std::stoull(m_host.log().Lines("k1.so", "write").at(0)["data"], nullptr, 16));
  std::string foreign = "a buffer the core never had";
  auto release = [&](const std::string& from, uint32_t id, const void* data) {
    CoreEvent event = TestEvent().Sender(id).Type(TILO_TYPE_RELEASE).Class(0);
    event.fields.data = data;
    return m_host.PostFrom(from, event);
  };
  EXPECT_EQ(release("sender.so", 0x10, foreign.data()), TILO_RESULT_DONE);
  EXPECT_EQ(release("sender.so", 0x10, buffer), TILO_RESULT_DONE) << "the sender holds nothing";
  EXPECT_EQ(release("k1.so", 0x11, buffer), TILO_RESULT_DONE);
  EXPECT_EQ(Live(), 1) << "k2 still holds it";
  EXPECT_EQ(release("k1.so", 0x11, buffer), TILO_RESULT_DONE) << "a double release";
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(release("k2.so", 0x12, buffer), TILO_RESULT_DONE);
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(release("k2.so", 0x12, buffer), TILO_RESULT_DONE) << "released after it was freed";
  EXPECT_EQ(Live(), 0);
  m_host.Stop();  // k1 and k2 release what they think they hold once more, in their Close
  EXPECT_EQ(m_host.log().Lines("k1.so", "release").at(0).Number("result"), TILO_RESULT_DONE);
  EXPECT_EQ(Live(), 0);
}

TEST_F(Holds, IoctlKeepHoldsLikeWriteKeep) {
  m_host.Add("sender.so", "id 0x10");
  m_host.Add("k.so", "id 0x11 ioctlKeep 1");
  StartHost();
  m_host.ReleaseAll("k.so");  // it kept the start-up documents too
  m_baseline = payload::LiveBlocks();
  Deliver("doc", 0x100);
  EXPECT_EQ(m_host.log().Lines("k.so", "ioctl").size(), 3u);
  EXPECT_EQ(Live(), 1);
  m_host.ReleaseAll("k.so");
  EXPECT_EQ(Live(), 0);
}

}  // namespace
