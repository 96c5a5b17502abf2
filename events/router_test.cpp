// The Router alone, driven on the test's thread: routes of in-process receivers, posts through
// PostEvent, and delivery by RouterTestPeer::DeliverQueued (no delivery thread), so that each
// test sees exactly what one walk did.
#include "events/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "events/payload_memory.h"
#include "events/route_table.h"
#include "events/router_test_peer.h"

namespace {

// What one receiver was handed, and what it answers.
struct Receiver {
  std::vector<uint32_t> classes;
  std::vector<std::string> payloads;
  const void* lastData = nullptr;
  uint32_t keep = 0;
};
Receiver g_receivers[3];

template <int K>
int32_t Receive(const WriteArgs* args, WriteResult* result) {
  Receiver& receiver = g_receivers[K];
  const CoreEventFields& fields = args->fields;
  receiver.classes.push_back(fields.eventClass);
  receiver.payloads.emplace_back(static_cast<const char*>(fields.data), fields.dataSize);
  receiver.lastData = fields.data;
  result->keep = receiver.keep;
  return 0;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : m_router(m_routes) {
    for (Receiver& receiver : g_receivers) {
      receiver = Receiver{};
    }
    m_liveBefore = payload::LiveBlocks();
  }
  ~RouterTest() override {
    if (!m_stopped) {
      Stop();
    }
    m_routes.Clear();
  }

  void AddReceiver(uint32_t id, PluginWriteEntry write, uint32_t mask1, bool acceptsWrite = true) {
    auto route = std::make_unique<PluginRoute>();
    route->info.pluginId = id;
    route->info.acceptsWrite = acceptsWrite ? 1 : 0;
    route->info.interestMask[1] = mask1;
    route->write = write;
    route->fileName = wxString::Format("r%u.so", id);
    route->counters = m_router.Counters().Register(id, route->fileName.ToStdString());
    m_list.push_back(route.get());
    m_owned.push_back(std::move(route));
  }
  void Open() {
    m_routes.Publish(m_list);
    m_router.Open();
  }
  int32_t Post(const CoreEvent& event) {
    CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, -99};
    m_router.PostEvent(event, result);
    return result.resultCode;
  }
  // An event of the test's sender to selector 1.
  int32_t Post(uint32_t eventClass, const std::string& payload) {
    return Post(TiloEvent()
                    .Sender(kSender)
                    .Type(TILO_TYPE_SELECTOR_1)
                    .Class(eventClass)
                    .Payload(payload.data(), static_cast<uint32_t>(payload.size())));
  }
  // `holder`'s release of `buffer`.
  int32_t Release(uint32_t holder, const void* buffer) {
    return Post(TiloEvent().Sender(holder).Type(TILO_TYPE_RELEASE).Payload(buffer, 0));
  }
  void Stop() {
    m_router.StopDelivery();
    m_router.StopAccepting();
    m_router.FreeWhatIsLeft();
    m_stopped = true;
  }
  // Payload blocks alive now beyond those alive when the test began.
  int64_t LiveBlocks() const { return payload::LiveBlocks() - m_liveBefore; }

  static constexpr uint32_t kSender = 0x10;
  RouteTable m_routes;
  std::vector<std::unique_ptr<PluginRoute>> m_owned;
  RouteTable::List m_list;
  Router m_router;
  bool m_stopped = false;
  int64_t m_liveBefore = 0;
};

TEST_F(RouterTest, DeliversInQueueOrderToEveryReceiverWhoseMaskAdmitsTheEvent) {
  AddReceiver(0x21, Receive<0>, 0xFFFFFFFFu);
  AddReceiver(0x22, Receive<1>, 0x1u);                // class 1 only
  AddReceiver(0x23, Receive<2>, 0xFFFFFFFFu, false);  // takes no Writes
  Open();
  ASSERT_EQ(Post(1, "one"), TILO_RESULT_DONE);
  ASSERT_EQ(Post(2, "two"), TILO_RESULT_DONE);
  ASSERT_EQ(Post(3, "three"), TILO_RESULT_DONE);
  EXPECT_GT(m_router.Now().queuedBytes, 0u);
  EXPECT_EQ(RouterTestPeer::DeliverQueued(m_router), 3u);

  EXPECT_EQ(g_receivers[0].classes, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(g_receivers[0].payloads, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(g_receivers[1].classes, std::vector<uint32_t>{1});
  EXPECT_TRUE(g_receivers[2].classes.empty());
  Router::Reading now = m_router.Now();
  EXPECT_EQ(now.delivered, 3u);
  EXPECT_EQ(now.queuedBytes, 0u) << "a delivered batch gives its room back";
  EXPECT_EQ(now.call.plugin, nullptr) << "in no call after the walk";
  EXPECT_EQ(now.call.calls, 4u) << "three calls of the first receiver, one of the second";
}

// The Router frees a buffer that nobody keeps once every receiver has had it; a kept buffer
// lives until its keeper releases it, and a release by anyone else frees nothing.
TEST_F(RouterTest, AKeptBufferLivesUntilItsKeeperReleasesIt) {
  AddReceiver(0x21, Receive<0>, 0xFFFFFFFFu);
  AddReceiver(0x22, Receive<1>, 0xFFFFFFFFu);
  g_receivers[1].keep = 1;
  Open();
  ASSERT_EQ(Post(1, "kept"), TILO_RESULT_DONE);
  ASSERT_EQ(RouterTestPeer::DeliverQueued(m_router), 1u);
  const void* kept = g_receivers[1].lastData;
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(m_router.BuffersHeld(), (std::map<uint32_t, size_t>{{0x22, 1}}));
  EXPECT_EQ(LiveBlocks(), 1);

  EXPECT_EQ(Release(0x21, kept), TILO_RESULT_DONE);
  EXPECT_EQ(LiveBlocks(), 1) << "released by a plug-in that did not keep it";
  EXPECT_EQ(Release(0x22, kept), TILO_RESULT_DONE);
  EXPECT_TRUE(m_router.BuffersHeld().empty());
  Stop();
  EXPECT_EQ(LiveBlocks(), 0) << "the keeper's release freed the buffer";
}

// A Router stopped before it delivered anything: a post after the stop's close is refused with
// 1, and the events accepted before it are freed undelivered and counted, never lost unsaid.
TEST_F(RouterTest, AStopBeforeDeliveryRefusesLaterPostsAndCountsWhatItFrees) {
  AddReceiver(0x21, Receive<0>, 0xFFFFFFFFu);
  Open();
  ASSERT_EQ(Post(1, "a"), TILO_RESULT_DONE);
  ASSERT_EQ(Post(2, "b"), TILO_RESULT_DONE);
  m_router.StopDelivery();
  EXPECT_EQ(Post(3, "late"), TILO_RESULT_REFUSED);
  m_router.StopAccepting();
  EXPECT_EQ(Post(4, "later"), TILO_RESULT_REFUSED);
  m_router.FreeWhatIsLeft();
  m_stopped = true;
  EXPECT_TRUE(g_receivers[0].classes.empty());
  EXPECT_EQ(m_router.Counters().FreedAtStop(), 2u);
  EXPECT_EQ(m_router.Counters().RefusedAtStop(), 2u);
  EXPECT_EQ(LiveBlocks(), 0);
}

}  // namespace
