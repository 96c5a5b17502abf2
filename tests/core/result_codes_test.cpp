// Result codes of the queue path: what a post is answered, decision by decision.
#include <gtest/gtest.h>

#include "events/payload_memory.h"
#include "events/router.h"
#include "tests/plugins/post_table.h"
#include "tests/support/plugin_host.h"

namespace {

// Every row of the queue path's result codes, in the order the decisions are taken.
TEST(ResultCodes, StreamSequencesAdmitSevenHundredSixtySixAfterAStart) {
  PluginHost host;
  host.Add("cam.so", "id 0x20");
  host.Start();
  // Builds one stream event from sender 0x20: type bit 0x01 together with the stream class bit
  // makes it a stream event. The body byte at TILO_SEQUENCE_START_INDEX is 1 for a start and 0 for
  // a continuation.
  auto stream = [&](bool start) {
    CoreEvent event = TestEvent().Sender(0x20).Type(0x01).Class(TILO_EVENT_CLASS_STREAM | 3);
    event.fields.body[TILO_SEQUENCE_START_INDEX] = start ? 1 : 0;
    return host.PostFrom("cam.so", event);
  };
  // No start has been posted yet, so a continuation finds no open sequence.
  EXPECT_EQ(stream(false), TILO_RESULT_NO_SEQUENCE);
  EXPECT_EQ(stream(true), TILO_RESULT_DONE);
  // The start plus these 766 continuations make 767 accepted events. The 768th, posted next, is
  // answered SEQUENCE_FULL.
  for (int i = 0; i < 766; ++i) {
    ASSERT_EQ(stream(false), TILO_RESULT_DONE) << i;
  }
  EXPECT_EQ(stream(false), TILO_RESULT_SEQUENCE_FULL);
  // The full answer also closed the sequence, so the next continuation finds none until a new
  // start is posted.
  EXPECT_EQ(stream(false), TILO_RESULT_NO_SEQUENCE);
  EXPECT_EQ(stream(true), TILO_RESULT_DONE);
  EXPECT_EQ(stream(false), TILO_RESULT_DONE);

  // Only type bit 0x01 together with class bit 24 makes a stream event.
  EXPECT_EQ(host.PostFrom("cam.so", TestEvent().Sender(0x21).Type(0x01).Class(3)),
            TILO_RESULT_DONE);
  // Type 0x02 lacks bit 0x01, so the stream class bit alone does not make a stream event. Sender
  // 0x21 needs no sequence for it.
  EXPECT_EQ(
      host.PostFrom("cam.so", TestEvent().Sender(0x21).Type(0x02).Class(TILO_EVENT_CLASS_STREAM)),
      TILO_RESULT_DONE);

  // While video is throttled, a stream event closes the sequence with 5; a start too.
  host.router().SetThrottled(true);
  // The first stream event under throttling is answered THROTTLED and ends the open sequence,
  // which the NO_SEQUENCE on the following line shows.
  EXPECT_EQ(stream(false), TILO_RESULT_THROTTLED);
  EXPECT_EQ(stream(false), TILO_RESULT_NO_SEQUENCE);
  EXPECT_EQ(stream(true), TILO_RESULT_THROTTLED);
  EXPECT_EQ(host.PostFrom("cam.so", TestEvent().Sender(0x21).Type(0x02).Class(1)), TILO_RESULT_DONE)
      << "other events pass";
  // Once throttling is lifted, a start opens a sequence again.
  host.router().SetThrottled(false);
  EXPECT_EQ(stream(true), TILO_RESULT_DONE);
}

TEST(ResultCodes, NoMemoryForThePayloadAnswersMinusOneAndClosesTheSequence) {
  PluginHost host;
  host.Add("cam.so", "id 0x20");
  host.Start();
  CoreEvent start =
      TestEvent().Sender(0x20).Type(0x01).Class(TILO_EVENT_CLASS_STREAM).Payload("frame");
  start.fields.body[TILO_SEQUENCE_START_INDEX] = 1;
  ASSERT_EQ(host.PostFrom("cam.so", start), TILO_RESULT_DONE);
  // Makes the next payload copy fail. The continuation then gets NO_MEMORY instead of DONE, and
  // the sequence is closed, so the post after it gets NO_SEQUENCE.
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
  // Snapshot of the allocated payload blocks, used to check that the copy made for the refused
  // post does not outlive it.
  int64_t live = payload::LiveBlocks();
  // The post runs on the test thread, which serves no request, so a nonzero key is refused.
  EXPECT_EQ(host.PostFrom("cam.so",
                          TestEvent().Sender(0x20).Type(0x02).Class(1).Payload("answer").Key(9)),
            TILO_RESULT_REFUSED);
  EXPECT_EQ(payload::LiveBlocks(), live) << "the refused payload copy is freed";
  // The stream check comes first: its count advances although the post is refused.
  CoreEvent start = TestEvent().Sender(0x20).Type(0x01).Class(TILO_EVENT_CLASS_STREAM);
  start.fields.body[TILO_SEQUENCE_START_INDEX] = 1;
  ASSERT_EQ(host.PostFrom("cam.so", start), TILO_RESULT_DONE);
  // The keyed posts (even i) are refused and the unkeyed ones accepted, yet all 766 count toward
  // the sequence. Start + 766 = 767, so the next post is the 768th and is full.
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
  // rx.so accepts Write with masks 0 and 1 all ones, so it logs the ordinary events queued below.
  host.Add("rx.so", "id 0x21 acceptsWrite 1 mask0 0xFFFFFFFF mask1 0xFFFFFFFF");
  host.Start();
  std::string foreign = "not the core's";
  EXPECT_EQ(host.PostFrom(
                "p.so", TestEvent().Sender(0x20).Type(TILO_TYPE_RELEASE).Class(0).Payload(foreign)),
            TILO_RESULT_DONE)
      << "a release of a foreign buffer answers 0 and frees nothing";
  // A release with sender 0 and no payload is answered 0 as well.
  EXPECT_EQ(host.PostFrom("p.so", TestEvent().Sender(0).Type(TILO_TYPE_RELEASE).Class(0)),
            TILO_RESULT_DONE);
  // 0x1000 with a sender is an ordinary queued event; 0x201 is no release.
  EXPECT_EQ(host.PostFrom("p.so", TestEvent().Sender(0x20).Type(0x1001).Class(1).Payload("queued")),
            TILO_RESULT_DONE);
  EXPECT_EQ(
      host.PostFrom("p.so", TestEvent().Sender(0x20).Type(0x201).Class(1).Payload("not-a-release")),
      TILO_RESULT_DONE);
  // The first two Writes rx.so gets are the two ordinary events, in posting order. Neither release
  // post comes before them.
  ASSERT_TRUE(host.log().WaitForCount("rx.so", "write", 2)) << host.log().Dump();
  EXPECT_EQ(host.log().Lines("rx.so", "write")[0]["text"], "queued");
  EXPECT_EQ(host.log().Lines("rx.so", "write")[1]["text"], "not-a-release");
  // A cancel without a sender answers 0, even with key 0.
  EXPECT_EQ(host.PostFrom("p.so", TestEvent().Sender(0).Type(TILO_TYPE_CANCEL).Class(0).Key(0)),
            TILO_RESULT_DONE);
  // A cancel without a sender is answered 0 whatever its key.
  EXPECT_EQ(host.PostFrom("p.so", TestEvent().Sender(0).Type(TILO_TYPE_CANCEL).Class(0).Key(5)),
            TILO_RESULT_DONE);
}

// The same table the check tool must answer alike (tests/tools/plugin_check_test.cpp).
TEST(ResultCodes, PostTableIsAnsweredInTheOrderOfTheDecisions) {
  PluginHost host;
  host.Add("rx.so", "id 0x21 acceptsWrite 1 mask0 0xFFFFFFFF mask1 0xFFFFFFFF");
  host.Start();
  // Each case is posted straight through CoreCallback from the test thread, not through PostFrom.
  for (const PostCase& c : kPostCases) {
    CoreEvent event = TestEvent()
                          .Sender(c.sender)
                          .Type(c.type)
                          .Class(c.eventClass)
                          .Payload("case")
                          .Key(c.requestKey);
    event.fields.body[TILO_SEQUENCE_START_INDEX] = c.sequenceStart;
    // The result code starts at 99, so a path that never writes it fails the comparison below.
    CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
    CoreCallback(&event, &result);
    EXPECT_EQ(result.resultCode, c.expected) << c.name;
  }
  host.Stop();
}

TEST(ResultCodes, PostsOutsideTheRunningCoreAreRefused) {
  PluginHost host;
  host.Add("p.so", "id 0x20");
  host.Start();
  CoreEvent event = TestEvent().Sender(0x20).Type(0x02).Class(1).Payload("late");
  CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
  // The host is stopped before the post, so the router refuses it.
  host.Stop();
  host.router().PostEvent(event, result);
  EXPECT_EQ(result.resultCode, TILO_RESULT_REFUSED);
}

TEST(ResultCodes, CallbackWithoutACoreRefuses) {
  // No core is running, so there is no callback target. The call itself returns 0 while its result
  // record carries REFUSED.
  ASSERT_EQ(g_callbackTarget.load(), nullptr);
  CoreEvent event = TestEvent().Sender(0x20).Type(0x02).Class(1).Payload("nobody");
  CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
  EXPECT_EQ(CoreCallback(&event, &result), 0);
  EXPECT_EQ(result.resultCode, TILO_RESULT_REFUSED);
}

}  // namespace
