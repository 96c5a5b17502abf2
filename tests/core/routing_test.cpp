// Delivery of queued events: who gets what through which entry, with which fields, and the
// result codes of the queue path.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "events/payload_memory.h"
#include "events/router.h"
#include "events/router_test_peer.h"
#include "monitor/system_monitor.h"
#include "tests/plugins/post_table.h"
#include "tests/support/gate_plugin.h"
#include "tests/support/plugin_host.h"
#include "tests/support/system_monitor_test_peer.h"

namespace {

// A sender and two receivers; the receivers take everything on selector 1.
class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_host.Add("sender.so", "id 0x10");
    m_host.Add("rx1.so", "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF");
    m_host.Add("rx2.so", "id 0x12 acceptsWrite 1 mask1 0x0000000F mask6 0x02000002");
    m_host.Add("deaf.so", "id 0x13 acceptsWrite 0 mask1 0xFFFFFFFF");
    m_host.Start();
  }
  ProbeLine OnlyWrite(const std::string& plugin) {
    EXPECT_TRUE(m_host.log().WaitForCount(plugin, "write", 1)) << m_host.log().Dump();
    return m_host.log().Lines(plugin, "write").at(0);
  }
  PluginHost m_host;
};

TEST_F(RoutingTest, FieldsReachWriteUnchangedWithTheCoresCopyOfThePayload) {
  std::string payload = "hello-world";
  CoreEvent event = TestEvent().Sender(0x10).Type(0x02).Class(0x00000005).Payload(payload);
  event.fields.body[0] = 42;
  event.fields.body[151] = 7;
  ASSERT_EQ(m_host.PostFrom("sender.so", event), TILO_RESULT_DONE);
  // The poster may reuse its memory at once.
  memset(const_cast<void*>(event.fields.data), 'X', event.fields.dataSize);
  ProbeLine write = OnlyWrite("rx1.so");
  EXPECT_EQ(write.Number("size"), TILO_WRITE_ARGS_SIZE);
  EXPECT_EQ(write.Number("sender"), 0x10);
  EXPECT_EQ(write.Number("type"), 0x02);
  EXPECT_EQ(write.Number("class"), 5);
  EXPECT_EQ(write.Number("key"), 0);
  EXPECT_EQ(write.Number("dataSize"), 11);
  EXPECT_EQ(write["text"], "hello-world");
  EXPECT_EQ(write.Number("body0"), 42);
  EXPECT_EQ(write.Number("onCallThread"), 0);
  EXPECT_NE(write["data"], "(nil)");
  ProbeLine second = OnlyWrite("rx2.so");
  EXPECT_EQ(second["data"], write["data"]) << "every receiver gets the same copy";
  EXPECT_TRUE(m_host.log().Lines("deaf.so", "write").empty()) << "acceptsWrite 0 gets no Write";
  EXPECT_TRUE(m_host.log().Lines("sender.so", "write").empty()) << "no mask of its own matches";
}

TEST_F(RoutingTest, MasksDecideOnTheLeftShiftedClass) {
  // rx2 takes selector 1 for classes within 0xF, and selector 6 for 0x01000002 (m = 0x02000002).
  ASSERT_EQ(m_host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(0x02).Class(0x10)),
            TILO_RESULT_DONE);
  ASSERT_EQ(m_host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(0x40).Class(0x01000002)),
            TILO_RESULT_DONE);
  ASSERT_EQ(m_host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(0x40).Class(0x81000002)),
            TILO_RESULT_DONE);
  ASSERT_EQ(m_host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(0x02).Class(0x3)),
            TILO_RESULT_DONE);
  ASSERT_TRUE(m_host.log().WaitForCount("rx2.so", "write", 3)) << m_host.log().Dump();
  ASSERT_TRUE(m_host.log().WaitForCount("rx1.so", "write", 2)) << m_host.log().Dump();
  std::vector<long> classes;
  for (const ProbeLine& line : m_host.log().Lines("rx2.so", "write")) {
    classes.push_back(line.Number("class"));
  }
  // Bit 31 of the class is dropped, so 0x81000002 matches like 0x01000002.
  EXPECT_EQ(classes, (std::vector<long>{0x01000002, 0x81000002, 0x3}));
}

TEST_F(RoutingTest, NoPayloadReachesWriteAsNullAndZero) {
  CoreEvent sizeWithoutData = TestEvent().Sender(0x10).Type(0x02).Class(1);
  sizeWithoutData.fields.dataSize = 5;
  std::string bytes = "abc";
  CoreEvent dataWithoutSize = TestEvent().Sender(0x10).Type(0x02).Class(2).Payload(bytes);
  dataWithoutSize.fields.dataSize = 0;
  ASSERT_EQ(m_host.PostFrom("sender.so", sizeWithoutData), TILO_RESULT_DONE);
  ASSERT_EQ(m_host.PostFrom("sender.so", dataWithoutSize), TILO_RESULT_DONE);
  ASSERT_TRUE(m_host.log().WaitForCount("rx1.so", "write", 2));
  for (const ProbeLine& write : m_host.log().Lines("rx1.so", "write")) {
    EXPECT_EQ(write["data"], "(nil)");
    EXPECT_EQ(write.Number("dataSize"), 0);
  }
}

// IOCTL code 2 calls of `plugin` other than the core's start-up documents.
std::vector<ProbeLine> EventIoctls(const PluginHost& host, const std::string& plugin) {
  std::vector<ProbeLine> lines;
  for (const ProbeLine& line : host.log().Lines(plugin, "ioctl")) {
    if (line["text"].rfind("<?xml", 0) != 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(Routing, BitHundredGoesToEveryOtherPluginThroughIoctlAndToTheSenderByItsMasks) {
  PluginHost host;
  host.Add("sender.so", "id 0x10 acceptsWrite 1 mask1 0xFFFFFFFF");
  host.Add("quiet.so", "id 0x11");
  host.Add("writer.so", "id 0x12 acceptsWrite 1 mask1 0xFFFFFFFF");
  host.Start();
  ASSERT_EQ(
      host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(0x102).Class(7).Payload("doc")),
      TILO_RESULT_DONE);
  ASSERT_EQ(
      host.PostFrom("sender.so",
                    TestEvent().Sender(TILO_CORE_SENDER_ID).Type(0x100).Class(7).Payload("core")),
      TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("sender.so", "ioctl", 3)) << host.log().Dump();
  ASSERT_TRUE(host.log().WaitForCount("quiet.so", "ioctl", 4)) << host.log().Dump();
  ASSERT_TRUE(host.log().WaitForCount("writer.so", "ioctl", 4)) << host.log().Dump();
  host.Stop();

  for (const char* receiver : {"quiet.so", "writer.so"}) {
    std::vector<ProbeLine> ioctls = EventIoctls(host, receiver);
    ASSERT_EQ(ioctls.size(), 2u) << receiver;
    EXPECT_EQ(ioctls[0].Number("code"), 2);
    EXPECT_EQ(ioctls[0].Number("paramSize"), TILO_IOCTL_EVENT_PARAM_SIZE);
    EXPECT_EQ(ioctls[0].Number("resultCode"), 2);
    EXPECT_EQ(ioctls[0]["text"], "doc");
    EXPECT_EQ(ioctls[1]["text"], "core");
    EXPECT_TRUE(host.log().Lines(receiver, "write").empty()) << receiver;
  }
  // The sender gets its own event through Write (its masks match), the core's through IOCTL.
  std::vector<ProbeLine> own = host.log().Lines("sender.so", "write");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["text"], "doc");
  EXPECT_EQ(EventIoctls(host, "sender.so").at(0)["text"], "core");
}

TEST(Routing, EventPostedFromInsideWriteArrivesInTheSameDrainAfterIt) {
  PluginHost host;
  host.Add("sender.so", "id 0x10");
  host.Add("bouncer.so", "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF bounceType 0x02 bounceClass 9");
  host.Add("rx.so", "id 0x12 acceptsWrite 1 mask1 0xFFFFFFFF");
  host.Start();
  ASSERT_EQ(
      host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(0x02).Class(1).Payload("first")),
      TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("rx.so", "write", 2)) << host.log().Dump();
  std::vector<ProbeLine> received = host.log().Lines("rx.so", "write");
  EXPECT_EQ(received[0]["text"], "first");
  EXPECT_EQ(received[1]["text"], "bounce");
  EXPECT_EQ(received[1].Number("sender"), 0x11);
  EXPECT_EQ(host.log().Lines("bouncer.so", "bounced").at(0).Number("result"), TILO_RESULT_DONE);
  // The bouncer receives its own event too, after its first Write returned.
  ASSERT_TRUE(host.log().WaitForCount("bouncer.so", "write", 2));
  EXPECT_EQ(host.log().Lines("bouncer.so", "write")[1]["text"], "bounce");
}

TEST(Routing, EventsArriveInQueueOrder) {
  PluginHost host;
  host.Add("sender.so", "id 0x10");
  host.Add("slow.so", "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF writeDelayMs 2");
  host.Start();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(0x02).Class(1).Payload(
                                             "e" + std::to_string(i))),
              TILO_RESULT_DONE);
  }
  ASSERT_TRUE(host.log().WaitForCount("slow.so", "write", 50));
  std::vector<ProbeLine> writes = host.log().Lines("slow.so", "write");
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(writes[i]["text"], "e" + std::to_string(i));
  }
}

// Every row of the queue path's result codes, in the order the decisions are taken.
TEST(ResultCodes, StreamSequencesAdmitSevenHundredSixtySixAfterAStart) {
  PluginHost host;
  host.Add("cam.so", "id 0x20");
  host.Start();
  auto stream = [&](bool start) {
    CoreEvent event = TestEvent().Sender(0x20).Type(0x01).Class(TILO_EVENT_CLASS_STREAM | 3);
    event.fields.body[TILO_SEQUENCE_START_INDEX] = start ? 1 : 0;
    return host.PostFrom("cam.so", event);
  };
  EXPECT_EQ(stream(false), TILO_RESULT_NO_SEQUENCE);
  EXPECT_EQ(stream(true), TILO_RESULT_DONE);
  for (int i = 0; i < 766; ++i) {
    ASSERT_EQ(stream(false), TILO_RESULT_DONE) << i;
  }
  EXPECT_EQ(stream(false), TILO_RESULT_SEQUENCE_FULL);
  EXPECT_EQ(stream(false), TILO_RESULT_NO_SEQUENCE);
  EXPECT_EQ(stream(true), TILO_RESULT_DONE);
  EXPECT_EQ(stream(false), TILO_RESULT_DONE);

  // Only type bit 0x01 together with class bit 24 makes a stream event.
  EXPECT_EQ(host.PostFrom("cam.so", TestEvent().Sender(0x21).Type(0x01).Class(3)),
            TILO_RESULT_DONE);
  EXPECT_EQ(
      host.PostFrom("cam.so", TestEvent().Sender(0x21).Type(0x02).Class(TILO_EVENT_CLASS_STREAM)),
      TILO_RESULT_DONE);

  // While video is throttled, a stream event closes the sequence with 5; a start too.
  host.router().SetThrottled(true);
  EXPECT_EQ(stream(false), TILO_RESULT_THROTTLED);
  EXPECT_EQ(stream(false), TILO_RESULT_NO_SEQUENCE);
  EXPECT_EQ(stream(true), TILO_RESULT_THROTTLED);
  EXPECT_EQ(host.PostFrom("cam.so", TestEvent().Sender(0x21).Type(0x02).Class(1)), TILO_RESULT_DONE)
      << "other events pass";
  host.router().SetThrottled(false);
  EXPECT_EQ(stream(true), TILO_RESULT_DONE);
}

// The `size` and `version` words of a posted event are never read: whatever a plug-in leaves in
// them (the 32-bit record's size, a stale small size, 0, an uninitialised word), the receiver gets
// the sender, type, class and every body byte. A record cut at its `size` would lose the body's
// tail at 184 and turn the event into a request with sender 0 at 24.
TEST_F(RoutingTest, TheSizeAndVersionWordsOfAPostAreNeverRead) {
  auto fnv = [](const uint8_t* bytes, size_t size) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
      hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash;
  };
  const uint32_t words[] = {
      184, 24, 0, 0xDEADBEEF, TILO_CORE_EVENT_SIZE, TILO_CORE_EVENT_SIZE + 64};
  uint32_t eventClass = 0x100;
  for (uint32_t word : words) {
    CoreEvent event = TestEvent().Sender(0x10).Type(0x02).Class(++eventClass).Payload("sized");
    event.size = word;
    event.version = ~word;
    for (size_t i = 0; i < sizeof event.fields.body; ++i) {
      event.fields.body[i] = static_cast<uint8_t>(i * 7 + word);
    }
    ASSERT_EQ(m_host.PostFrom("sender.so", event), TILO_RESULT_DONE) << "size " << word;
    ASSERT_TRUE(m_host.log().WaitFor([&](const ProbeLine& line) {
      return line.plugin == "rx1.so" && line.what == "write" &&
             line.Number("class") == static_cast<long>(eventClass);
    })) << "size "
        << word << "\n"
        << m_host.log().Dump();
    for (const ProbeLine& write : m_host.log().Lines("rx1.so", "write")) {
      if (write.Number("class") != static_cast<long>(eventClass)) {
        continue;
      }
      EXPECT_EQ(write.Number("sender"), 0x10) << "size " << word;
      EXPECT_EQ(write.Number("type"), 0x02) << "size " << word;
      EXPECT_EQ(write["text"], "sized") << "size " << word;
      EXPECT_EQ(static_cast<uint32_t>(write.Number("bodyHash")),
                fnv(event.fields.body, sizeof event.fields.body))
          << "size " << word << ": every body byte arrives";
    }
  }
}

TEST(ResultCodes, NoMemoryForThePayloadAnswersMinusOneAndClosesTheSequence) {
  PluginHost host;
  host.Add("cam.so", "id 0x20");
  host.Start();
  CoreEvent start =
      TestEvent().Sender(0x20).Type(0x01).Class(TILO_EVENT_CLASS_STREAM).Payload("frame");
  start.fields.body[TILO_SEQUENCE_START_INDEX] = 1;
  ASSERT_EQ(host.PostFrom("cam.so", start), TILO_RESULT_DONE);
  payload::FailNextCopiesForTest(1);
  EXPECT_EQ(
      host.PostFrom(
          "cam.so",
          TestEvent().Sender(0x20).Type(0x01).Class(TILO_EVENT_CLASS_STREAM).Payload("frame")),
      TILO_RESULT_NO_MEMORY);
  EXPECT_EQ(
      host.PostFrom(
          "cam.so",
          TestEvent().Sender(0x20).Type(0x01).Class(TILO_EVENT_CLASS_STREAM).Payload("frame")),
      TILO_RESULT_NO_SEQUENCE);
}

TEST(ResultCodes, KeyedPostFromAThreadThatServesNoRequestIsRefusedButCounted) {
  PluginHost host;
  host.Add("cam.so", "id 0x20");
  host.Start();
  int64_t live = payload::LiveBlocks();
  EXPECT_EQ(host.PostFrom("cam.so",
                          TestEvent().Sender(0x20).Type(0x02).Class(1).Payload("answer").Key(9)),
            TILO_RESULT_REFUSED);
  EXPECT_EQ(payload::LiveBlocks(), live) << "the refused payload copy is freed";
  // The stream check comes first: its count advances although the post is refused.
  CoreEvent start = TestEvent().Sender(0x20).Type(0x01).Class(TILO_EVENT_CLASS_STREAM);
  start.fields.body[TILO_SEQUENCE_START_INDEX] = 1;
  ASSERT_EQ(host.PostFrom("cam.so", start), TILO_RESULT_DONE);
  for (int i = 0; i < 766; ++i) {
    CoreEvent keyed =
        TestEvent().Sender(0x20).Type(0x01).Class(TILO_EVENT_CLASS_STREAM).Key(i % 2 == 0 ? 9 : 0);
    ASSERT_EQ(host.PostFrom("cam.so", keyed), i % 2 == 0 ? TILO_RESULT_REFUSED : TILO_RESULT_DONE);
  }
  EXPECT_EQ(
      host.PostFrom("cam.so", TestEvent().Sender(0x20).Type(0x01).Class(TILO_EVENT_CLASS_STREAM)),
      TILO_RESULT_SEQUENCE_FULL);
}

TEST(ResultCodes, ReleaseCancelAndTypeValuesDecideInOrder) {
  PluginHost host;
  host.Add("p.so", "id 0x20");
  host.Add("rx.so", "id 0x21 acceptsWrite 1 mask0 0xFFFFFFFF mask1 0xFFFFFFFF");
  host.Start();
  std::string foreign = "not the core's";
  EXPECT_EQ(host.PostFrom(
                "p.so", TestEvent().Sender(0x20).Type(TILO_TYPE_RELEASE).Class(0).Payload(foreign)),
            TILO_RESULT_DONE)
      << "a release of a foreign buffer answers 0 and frees nothing";
  EXPECT_EQ(host.PostFrom("p.so", TestEvent().Sender(0).Type(TILO_TYPE_RELEASE).Class(0)),
            TILO_RESULT_DONE);
  // 0x1000 with a sender is an ordinary queued event; 0x201 is no release.
  EXPECT_EQ(host.PostFrom("p.so", TestEvent().Sender(0x20).Type(0x1001).Class(1).Payload("queued")),
            TILO_RESULT_DONE);
  EXPECT_EQ(
      host.PostFrom("p.so", TestEvent().Sender(0x20).Type(0x201).Class(1).Payload("not-a-release")),
      TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("rx.so", "write", 2)) << host.log().Dump();
  EXPECT_EQ(host.log().Lines("rx.so", "write")[0]["text"], "queued");
  EXPECT_EQ(host.log().Lines("rx.so", "write")[1]["text"], "not-a-release");
  // A cancel without a sender answers 0, even with key 0.
  EXPECT_EQ(host.PostFrom("p.so", TestEvent().Sender(0).Type(TILO_TYPE_CANCEL).Class(0).Key(0)),
            TILO_RESULT_DONE);
  EXPECT_EQ(host.PostFrom("p.so", TestEvent().Sender(0).Type(TILO_TYPE_CANCEL).Class(0).Key(5)),
            TILO_RESULT_DONE);
}

// The same table the check tool must answer alike (tests/tools/plugin_check_test.cpp).
TEST(ResultCodes, PostTableIsAnsweredInTheOrderOfTheDecisions) {
  PluginHost host;
  host.Add("rx.so", "id 0x21 acceptsWrite 1 mask0 0xFFFFFFFF mask1 0xFFFFFFFF");
  host.Start();
  for (const PostCase& c : kPostCases) {
    CoreEvent event = TestEvent()
                          .Sender(c.sender)
                          .Type(c.type)
                          .Class(c.eventClass)
                          .Payload("case")
                          .Key(c.requestKey);
    event.fields.body[TILO_SEQUENCE_START_INDEX] = c.sequenceStart;
    CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
    CoreCallback(&event, &result);
    EXPECT_EQ(result.resultCode, c.expected) << c.name;
  }
  host.Stop();
}

TEST(QueueBound, PostsOverTheBoundAreRefusedUntilDeliveryCatchesUp) {
  PluginHost host;
  host.Add("sender.so", "id 0x10");
  host.Add("gate.so", "", "gate");
  host.Add("rx.so", "id 0x12 acceptsWrite 1 mask6 0xFFFFFFFF");  // the core's text notices
  host.Start();
  Router& router = host.router();
  Gate gate(host, "gate.so");
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return router.QueuedBytes() == 0; }));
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
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return router.QueuedBytes() == 0; }));
  EXPECT_EQ(post(0x10, 0x02, 1), TILO_RESULT_DONE);
  EXPECT_EQ(post(0x10, 0x01, TILO_EVENT_CLASS_STREAM), TILO_RESULT_NO_SEQUENCE);
  ASSERT_TRUE(host.log().WaitFor([](const ProbeLine& line) {
    return line.what == "write" && line["text"] == "notice-while-the-queue-is-full";
  }));
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return gate.Entered() == 5; }));
  host.Stop();
  EXPECT_EQ(router.QueuedBytes(), 0u);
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
        size_t bytes = router.QueuedBytes();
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

TEST(ResultCodes, PostsOutsideTheRunningCoreAreRefused) {
  PluginHost host;
  host.Add("p.so", "id 0x20");
  host.Start();
  CoreEvent event = TestEvent().Sender(0x20).Type(0x02).Class(1).Payload("late");
  CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
  host.Stop();
  host.router().PostEvent(event, result);
  EXPECT_EQ(result.resultCode, TILO_RESULT_REFUSED);
}

TEST(ResultCodes, CallbackWithoutACoreRefuses) {
  ASSERT_EQ(g_callbackTarget.load(), nullptr);
  CoreEvent event = TestEvent().Sender(0x20).Type(0x02).Class(1).Payload("nobody");
  CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
  EXPECT_EQ(CoreCallback(&event, &result), 0);
  EXPECT_EQ(result.resultCode, TILO_RESULT_REFUSED);
}

}  // namespace
