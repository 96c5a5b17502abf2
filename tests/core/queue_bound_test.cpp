// The bound on queued events and bytes: posts over it are refused until delivery catches up,
// and a flood refused does not hold up the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "events/router.h"
#include "events/router_test_peer.h"
#include "monitor/system_monitor.h"
#include "tests/support/gate_plugin.h"
#include "tests/support/plugin_host.h"
#include "tests/support/system_monitor_test_peer.h"

namespace {

TEST(QueueBound, PostsOverTheBoundAreRefusedUntilDeliveryCatchesUp) {
  PluginHost host;
  host.Add("sender.so", "id 0x10");
  host.Add("gate.so", "", "gate");
  host.Add("rx.so", "id 0x12 acceptsWrite 1 mask6 0xFFFFFFFF");  // the core's text notices
  host.Start();
  Router& router = host.router();
  Gate gate(host, "gate.so");
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return router.Now().queuedBytes == 0; }));
  const std::string payload(100, 'x');
  RouterTestPeer::SetQueueLimit(router, 4 * EventQueue::Cost(payload.size()));
  auto post = [&](uint32_t sender, uint32_t type, uint32_t eventClass, bool start = false) {
    CoreEvent event = TestEvent().Sender(sender).Type(type).Class(eventClass).Payload(payload);
    event.fields.body[TILO_SEQUENCE_START_INDEX] = start ? 1 : 0;
    return host.PostFrom("sender.so", event);
  };

  // The first event holds up delivery in the gate's Write; it keeps its room until delivered.
  ASSERT_EQ(post(0x10, 0x02, 1), TILO_RESULT_DONE);
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return gate.Entered() == 1; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(post(0x10, 0x02, 1), TILO_RESULT_DONE) << i;
  }
  EXPECT_EQ(post(0x10, 0x02, 1), TILO_RESULT_NO_MEMORY);
  EXPECT_EQ(post(0x10, 0x02, 1), TILO_RESULT_NO_MEMORY);
  // A stream over the bound loses its sequence, as when its payload cannot be copied.
  EXPECT_EQ(post(0x10, 0x01, TILO_EVENT_CLASS_STREAM, true), TILO_RESULT_NO_MEMORY);
  // A plug-in posting in the core's name is bounded; the core's own notice is not.
  EXPECT_EQ(post(TILO_CORE_SENDER_ID, TILO_NOTICE_TEXT, TILO_EVENT_CLASS_TEXT),
            TILO_RESULT_NO_MEMORY);
  SystemMonitorTestPeer::PostMessage(host.monitor(), "notice-while-the-queue-is-full");
  int warnings = 0;
  for (const std::string& message : host.Messages()) {
    warnings += message.rfind("warning: plugin sender.so posts faster than", 0) == 0;
  }
  EXPECT_EQ(warnings, 1) << "logged once, naming the sender's file";

  gate.Open();
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return router.Now().queuedBytes == 0; }));
  EXPECT_EQ(post(0x10, 0x02, 1), TILO_RESULT_DONE);
  EXPECT_EQ(post(0x10, 0x01, TILO_EVENT_CLASS_STREAM), TILO_RESULT_NO_SEQUENCE);
  ASSERT_TRUE(host.log().WaitFor([](const ProbeLine& line) {
    return line.what == "write" && line["text"] == "notice-while-the-queue-is-full";
  }));
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return gate.Entered() == 5; }));
  host.Stop();
  EXPECT_EQ(router.Now().queuedBytes, 0u);
}

// Threads that post as fast as they can fill the queue to its bound and no further; the stop
// ends while they go on, and frees everything.
TEST(QueueBound, AFloodIsRefusedAndDoesNotHoldUpTheStop) {
  PluginHost host;
  host.Add("sender.so", "id 0x10");
  host.Add("slow.so", "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF writeDelayMs 1");
  host.Start();
  Router& router = host.router();
  const std::string payload(16 * 1024, 'f');
  const size_t kLimit = 1 << 20;
  const int kThreads = 4;
  RouterTestPeer::SetQueueLimit(router, kLimit);
  std::atomic<bool> stopped{false};
  std::atomic<int> flooded{0};  // threads that have been refused with -1
  std::atomic<size_t> most{0};
  std::vector<std::thread> posters;
  const CoreEvent flood = TestEvent().Sender(0x10).Type(0x02).Class(1).Payload(payload);
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      CoreEvent event = flood;
      bool refused = false;
      while (!stopped.load()) {
        CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
        CoreCallback(&event, &result);
        size_t bytes = router.Now().queuedBytes;
        for (size_t seen = most.load(); bytes > seen && !most.compare_exchange_weak(seen, bytes);) {
        }
        if (result.resultCode == TILO_RESULT_NO_MEMORY && !refused) {
          refused = true;
          flooded.fetch_add(1);
        }
      }
    });
  }
  EXPECT_TRUE(ProbeLog::WaitUntil([&] { return flooded.load() == kThreads; }));
  host.Stop();
  stopped.store(true);
  for (std::thread& poster : posters) {
    poster.join();
  }
  // Reservations of posts under way may overshoot for a moment, one event per thread at most.
  EXPECT_LE(most.load(), kLimit + kThreads * EventQueue::Cost(payload.size()));
}

}  // namespace
