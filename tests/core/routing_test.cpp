// Delivery of queued events: who gets what through which entry, with which fields, in which
// order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/plugin_host.h"

namespace {

// Fixture owning one PluginHost. Each test either calls StartSenderAndReceivers or adds its own
// plug-ins before starting the host.
class Routing : public ::testing::Test {
 protected:
  // A sender and two receivers; the receivers take everything on selector 1.
  void StartSenderAndReceivers() {
    m_host.Add("sender.so", "id 0x10");
    // rx1 takes every class on selector 1. rx2 takes classes within 0xF on selector 1, plus the
    // bits of mask6. deaf.so has masks but does not accept Write.
    m_host.Add("rx1.so", "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF");
    m_host.Add("rx2.so", "id 0x12 acceptsWrite 1 mask1 0x0000000F mask6 0x02000002");
    m_host.Add("deaf.so", "id 0x13 acceptsWrite 0 mask1 0xFFFFFFFF");
    m_host.Start();
  }
  // Waits until the plug-in has logged at least one Write and returns the first one. It uses
  // EXPECT rather than ASSERT, so a timeout is reported and then .at(0) throws if no line exists.
  ProbeLine OnlyWrite(const std::string& plugin) {
    EXPECT_TRUE(m_host.log().WaitForCount(plugin, "write", 1)) << m_host.log().Dump();
    return m_host.log().Lines(plugin, "write").at(0);
  }
  PluginHost m_host;
};

TEST_F(Routing, FieldsReachWriteUnchangedWithTheCoresCopyOfThePayload) {
  StartSenderAndReceivers();
  std::string payload = "hello-world";
  CoreEvent event = TestEvent().Sender(0x10).Type(0x02).Class(0x00000005).Payload(payload);
  // Marks the first and last body bytes the test sets; only body0 is checked below.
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
  // rx1 and rx2 see the same data pointer, so one copy is shared by all receivers.
  EXPECT_EQ(second["data"], write["data"]) << "every receiver gets the same copy";
  EXPECT_TRUE(m_host.log().Lines("deaf.so", "write").empty()) << "acceptsWrite 0 gets no Write";
  EXPECT_TRUE(m_host.log().Lines("sender.so", "write").empty()) << "no mask of its own matches";
}

TEST_F(Routing, MasksDecideOnTheLeftShiftedClass) {
  StartSenderAndReceivers();
  // rx2 takes selector 1 for classes within 0xF, and selector 6 for 0x01000002 (m = 0x02000002).
  ASSERT_EQ(m_host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(0x02).Class(0x10)),
            TILO_RESULT_DONE);
  // 0x01000002 shifted left is 0x02000004, which shares bit 25 with rx2's mask6 of 0x02000002. rx1
  // has no mask6, so it never sees the type 0x40 events.
  ASSERT_EQ(m_host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(0x40).Class(0x01000002)),
            TILO_RESULT_DONE);
  ASSERT_EQ(m_host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(0x40).Class(0x81000002)),
            TILO_RESULT_DONE);
  // 0x3 shifted left is 0x6, within 0xF, so both receivers take it.
  ASSERT_EQ(m_host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(0x02).Class(0x3)),
            TILO_RESULT_DONE);
  // rx2 gets three events and rx1 two (classes 0x10 and 0x3). These counts confirm type 0x02 is
  // matched on mask1 and type 0x40 on mask6.
  ASSERT_TRUE(m_host.log().WaitForCount("rx2.so", "write", 3)) << m_host.log().Dump();
  ASSERT_TRUE(m_host.log().WaitForCount("rx1.so", "write", 2)) << m_host.log().Dump();
  std::vector<long> classes;
  for (const ProbeLine& line : m_host.log().Lines("rx2.so", "write")) {
    classes.push_back(line.Number("class"));
  }
  // Bit 31 of the class is dropped, so 0x81000002 matches like 0x01000002.
  EXPECT_EQ(classes, (std::vector<long>{0x01000002, 0x81000002, 0x3}));
}

TEST_F(Routing, NoPayloadReachesWriteAsNullAndZero) {
  StartSenderAndReceivers();
  CoreEvent sizeWithoutData = TestEvent().Sender(0x10).Type(0x02).Class(1);
  // A size with no data, and below, data with a size of 0: either way the receiver gets a null
  // pointer and a size of 0.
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
    // rfind at position 0 is a prefix test. Lines whose text starts with "<?xml" are the core's
    // start-up documents and are dropped.
    if (line["text"].rfind("<?xml", 0) != 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST_F(Routing, BitHundredGoesToEveryOtherPluginThroughIoctlAndToTheSenderByItsMasks) {
  PluginHost& host = m_host;
  host.Add("sender.so", "id 0x10 acceptsWrite 1 mask1 0xFFFFFFFF");
  host.Add("quiet.so", "id 0x11");
  host.Add("writer.so", "id 0x12 acceptsWrite 1 mask1 0xFFFFFFFF");
  host.Start();
  // Type 0x102 carries bit 0x100, which routes the event through IOCTL code 2 to the plug-ins
  // other than its sender.
  ASSERT_EQ(
      host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(0x102).Class(7).Payload("doc")),
      TILO_RESULT_DONE);
  ASSERT_EQ(
      host.PostFrom("sender.so",
                    TestEvent().Sender(TILO_CORE_SENDER_ID).Type(0x100).Class(7).Payload("core")),
      TILO_RESULT_DONE);
  // Each plug-in gets two start-up IOCTLs. The sender then gets only the core's event (2 + 1 = 3),
  // and the others get both events (2 + 2 = 4).
  ASSERT_TRUE(host.log().WaitForCount("sender.so", "ioctl", 3)) << host.log().Dump();
  ASSERT_TRUE(host.log().WaitForCount("quiet.so", "ioctl", 4)) << host.log().Dump();
  ASSERT_TRUE(host.log().WaitForCount("writer.so", "ioctl", 4)) << host.log().Dump();
  // Stops before reading the logs, so no further lines arrive while they are checked.
  host.Stop();

  for (const char* receiver : {"quiet.so", "writer.so"}) {
    std::vector<ProbeLine> ioctls = EventIoctls(host, receiver);
    ASSERT_EQ(ioctls.size(), 2u) << receiver;
    EXPECT_EQ(ioctls[0].Number("code"), 2);
    EXPECT_EQ(ioctls[0].Number("paramSize"), TILO_IOCTL_EVENT_PARAM_SIZE);
    EXPECT_EQ(ioctls[0].Number("resultCode"), 2);
    EXPECT_EQ(ioctls[0]["text"], "doc");
    EXPECT_EQ(ioctls[1]["text"], "core");
    // writer.so's mask1 would match type 0x102, yet it gets no Write. Events with bit 0x100 reach
    // other plug-ins only through IOCTL.
    EXPECT_TRUE(host.log().Lines(receiver, "write").empty()) << receiver;
  }
  // The sender gets its own event through Write (its masks match), the core's through IOCTL.
  std::vector<ProbeLine> own = host.log().Lines("sender.so", "write");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["text"], "doc");
  // After the start-up documents are filtered out, the sender's first IOCTL carries "core", not
  // its own "doc".
  EXPECT_EQ(EventIoctls(host, "sender.so").at(0)["text"], "core");
}

TEST_F(Routing, EventPostedFromInsideWriteArrivesInTheSameDrainAfterIt) {
  PluginHost& host = m_host;
  host.Add("sender.so", "id 0x10");
  // The bouncer posts a type 0x02, class 9 event from inside its Write and logs the answer as
  // "bounced".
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
  // The bounced event carries the bouncer's own id as sender and arrives after the event that
  // caused it.
  EXPECT_EQ(received[1].Number("sender"), 0x11);
  EXPECT_EQ(host.log().Lines("bouncer.so", "bounced").at(0).Number("result"), TILO_RESULT_DONE);
  // The bouncer receives its own event too, after its first Write returned.
  ASSERT_TRUE(host.log().WaitForCount("bouncer.so", "write", 2));
  EXPECT_EQ(host.log().Lines("bouncer.so", "write")[1]["text"], "bounce");
}

TEST_F(Routing, EventsArriveInQueueOrder) {
  PluginHost& host = m_host;
  host.Add("sender.so", "id 0x10");
  // Each Write takes 2 ms, so the 50 posts pile up in the queue. They must still come out in
  // posting order.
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

// The `size` and `version` words of a posted event are never read: whatever a plug-in leaves in
// them (the 32-bit record's size, a stale small size, 0, an uninitialised word), the receiver gets
// the sender, type, class and every body byte. A record cut at its `size` would lose the body's
// tail at 184 and turn the event into a request with sender 0 at 24.
TEST_F(Routing, TheSizeAndVersionWordsOfAPostAreNeverRead) {
  StartSenderAndReceivers();
  // 32-bit FNV-1a over the body, compared with the bodyHash the probe computes on the receiving
  // side.
  auto fnv = [](const uint8_t* bytes, size_t size) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
      hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash;
  };
  // Sizes that are too small, zero, garbage, exact, and too large. Any of them, if used, would cut
  // or overrun the record.
  const uint32_t words[] = {
      184, 24, 0, 0xDEADBEEF, TILO_CORE_EVENT_SIZE, TILO_CORE_EVENT_SIZE + 64};
  // Each round uses a new class (0x101, 0x102, …), so the wait and the filter below pick out that
  // round's Write only.
  uint32_t eventClass = 0x100;
  for (uint32_t word : words) {
    CoreEvent event = TestEvent().Sender(0x10).Type(0x02).Class(++eventClass).Payload("sized");
    event.size = word;
    // The version word gets the complement, so it differs from the size in each round.
    event.version = ~word;
    for (size_t i = 0; i < sizeof event.fields.body; ++i) {
      // Fills every body byte with a pattern that changes with the word, so a body left over from
      // an earlier round would give a different hash.
      event.fields.body[i] = static_cast<uint8_t>(i * 7 + word);
    }
    ASSERT_EQ(m_host.PostFrom("sender.so", event), TILO_RESULT_DONE) << "size " << word;
    ASSERT_TRUE(m_host.log().WaitFor([&](const ProbeLine& line) {
      return line.plugin == "rx1.so" && line.what == "write" &&
             line.Number("class") == static_cast<long>(eventClass);
    })) << "size "
        << word << "\n"
        << m_host.log().Dump();
    // The log keeps every earlier round's Writes, so only the line with this round's class is
    // checked.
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

}  // namespace
