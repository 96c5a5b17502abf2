// Requests: events without a sender, handed to the Read entry of every matching plug-in, each on
// a thread of its own, and the answers those Read calls post back (reader flow control).
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "events/cancelled_keys.h"
#include "events/payload_memory.h"
#include "events/read_copies.h"
#include "events/router.h"
#include "events/router_test_peer.h"
#include "tests/support/core_test_peer.h"
#include "tests/support/plugin_host.h"

namespace {

// The Read calls of `plugin` that serve requests: all but the initial Read of each start, which
// carries neither key nor payload.
std::vector<ProbeLine> RequestReads(const PluginHost& host, const std::string& plugin) {
  std::vector<ProbeLine> reads;
  for (const ProbeLine& line : host.log().Lines(plugin, "read")) {
    if (line.Number("key") != 0 || line.Number("dataSize") != 0) {
      reads.push_back(line);
    }
  }
  return reads;
}

bool WaitForRequestReads(const PluginHost& host, const std::string& plugin, size_t count) {
  return ProbeLog::WaitUntil([&] { return RequestReads(host, plugin).size() >= count; });
}

TEST(Requests, OneReadPerMatchingPluginThatAcceptsReadWithItsOwnCopy) {
  PluginHost host;
  host.Add("asker.so", "id 0x10");
  // Class 0x01000003 folds to 0x00800003 for requests: mask 0x00800003 on selector 2 covers it.
  host.Add("r1.so", "id 0x11 acceptsRead 1 mask2 0x00800003");
  host.Add("r2.so", "id 0x12 acceptsRead 1 mask0 0xFFFFFFFF mask2 0xFFFFFFFF");
  host.Add("noread.so", "id 0x13 acceptsRead 0 mask2 0xFFFFFFFF");
  host.Add("left.so", "id 0x14 acceptsRead 1 mask2 0x02000003");  // the delivery fold: no match
  host.Start();
  std::string payload = "question";
  ASSERT_EQ(
      host.PostFrom("asker.so",
                    TestEvent().Sender(0).Type(0x04).Class(0x01000003).Payload(payload).Key(77)),
      TILO_RESULT_DONE);
  ASSERT_TRUE(WaitForRequestReads(host, "r1.so", 1)) << host.log().Dump();
  ASSERT_TRUE(WaitForRequestReads(host, "r2.so", 1)) << host.log().Dump();
  host.Stop();
  ProbeLine r1 = RequestReads(host, "r1.so").at(0);
  ProbeLine r2 = RequestReads(host, "r2.so").at(0);
  for (const ProbeLine& read : {r1, r2}) {
    EXPECT_EQ(read.Number("size"), TILO_READ_ARGS_SIZE);
    EXPECT_EQ(read.Number("key"), 77);
    EXPECT_EQ(read.Number("dataSize"), 8);
    EXPECT_EQ(read["text"], "question");
    EXPECT_EQ(read.Number("onCallThread"), 1);
    EXPECT_EQ(read.Number("result"), TILO_READ_RESULT_SIZE);
    EXPECT_FALSE(read.OnMainThread());
  }
  EXPECT_NE(r1["data"], r2["data"]) << "each call thread has its own copy";
  EXPECT_NE(r1["tid"], r2["tid"]);
  EXPECT_TRUE(host.log().Lines("noread.so", "read").empty()) << "not even an initial Read";
  EXPECT_TRUE(RequestReads(host, "left.so").empty());
}

// A request without payload reaches Read with size 0 whatever size it claimed: a Read trusting
// the size would read that much from a null pointer.
TEST(Requests, NullDataReachesReadWithSizeZeroAndAnUnmatchedRequestStillAnswersZero) {
  PluginHost host;
  host.Add("asker.so", "id 0x10");
  host.Add("r.so", "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF");
  host.Start();
  const uint32_t claimed[] = {5, 0xFFFFFFFF};
  for (size_t i = 0; i < std::size(claimed); ++i) {
    CoreEvent request = TestEvent().Sender(0).Type(0x02).Class(1).Key(static_cast<uint32_t>(i + 1));
    request.fields.dataSize = claimed[i];
    ASSERT_EQ(host.PostFrom("asker.so", request), TILO_RESULT_DONE);
    ASSERT_TRUE(WaitForRequestReads(host, "r.so", i + 1)) << host.log().Dump();
    ProbeLine read = RequestReads(host, "r.so").at(i);
    EXPECT_EQ(read["data"], "(nil)");
    EXPECT_EQ(read.Number("dataSize"), 0) << "claimed " << claimed[i];
  }
  EXPECT_EQ(host.PostFrom("asker.so", TestEvent().Sender(0).Type(0x80).Class(1).Payload("nobody")),
            TILO_RESULT_DONE);
}

TEST(Requests, TwoRequestsRunAsTwoConcurrentReads) {
  PluginHost host;
  host.Add("asker.so", "id 0x10");
  host.Add("r.so", "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF readBlocks 1");
  host.Start();
  ASSERT_EQ(
      host.PostFrom("asker.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("one").Key(1)),
      TILO_RESULT_DONE);
  ASSERT_EQ(
      host.PostFrom("asker.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("two").Key(2)),
      TILO_RESULT_DONE);
  // Both Reads are inside the plug-in at once: each blocks until Close.
  ASSERT_TRUE(WaitForRequestReads(host, "r.so", 2)) << host.log().Dump();
  std::vector<ProbeLine> reads = RequestReads(host, "r.so");
  EXPECT_NE(reads[0]["tid"], reads[1]["tid"]);
  EXPECT_NE(reads[0]["data"], reads[1]["data"]);
  host.Stop();
  EXPECT_EQ(host.log().Lines("r.so", "read-unblocked").size(), 3u) << "the initial Read too";
}

TEST(Requests, AnswersFromTheReadThreadAreQueuedAndDelivered) {
  PluginHost host;
  host.Add("asker.so", "id 0x10 acceptsWrite 1 mask3 0xFFFFFFFF");
  host.Add("r.so",
           "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF readAnswers 1 answerType 0x08 "
           "answerClass 4");
  host.Start();
  ASSERT_EQ(
      host.PostFrom("asker.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("q").Key(5)),
      TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("asker.so", "write", 1)) << host.log().Dump();
  ProbeLine answer = host.log().Lines("asker.so", "write").at(0);
  EXPECT_EQ(answer.Number("key"), 5);
  EXPECT_EQ(answer.Number("sender"), 0x11);
  EXPECT_EQ(answer["text"], "answer-0");
}

TEST(Requests, CancelRefusesLaterAnswersUntilARequestRevivesTheKey) {
  PluginHost host;
  host.Add("asker.so", "id 0x10");
  host.Add("r.so",
           "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF readAnswers 1 answerType 0x08 "
           "answerClass 4 answerDelayMs 300");
  host.Start();
  ASSERT_EQ(
      host.PostFrom("asker.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("q").Key(6)),
      TILO_RESULT_DONE);
  ASSERT_EQ(host.PostFrom("asker.so", TestEvent().Sender(0).Type(TILO_TYPE_CANCEL).Class(0).Key(6)),
            TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("r.so", "answer 0", 1)) << host.log().Dump();
  EXPECT_EQ(host.log().Lines("r.so", "answer 0")[0].Number("result"), TILO_RESULT_REFUSED);

  ASSERT_EQ(
      host.PostFrom("asker.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("q").Key(6)),
      TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("r.so", "answer 0", 2)) << host.log().Dump();
  EXPECT_EQ(host.log().Lines("r.so", "answer 0")[1].Number("result"), TILO_RESULT_DONE);
}

TEST(Requests, ForgettingCancellationsIsLoggedOnce) {
  PluginHost host;
  host.Add("asker.so", "id 0x10");
  host.Start();
  for (uint32_t key = 1; key <= CancelledKeys::kDefaultCapacity + 10; ++key) {
    CoreEvent cancel = TestEvent().Sender(0).Type(TILO_TYPE_CANCEL).Class(0).Key(key);
    CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
    CoreCallback(&cancel, &result);
    ASSERT_EQ(result.resultCode, TILO_RESULT_DONE);
  }
  int warnings = 0;
  for (const std::string& message : host.Messages()) {
    warnings += message.rfind("warning: request keys: more than 4096 are cancelled", 0) == 0;
  }
  EXPECT_EQ(warnings, 1);
}

// A reader may have one payload in flight: its second answer waits in the callback until the
// first answer's buffer has been let go by every holder.
TEST(Requests, ReaderFlowControlHoldsTheSecondAnswerUntilTheFirstIsFreed) {
  PluginHost host;
  host.Add("keeper.so", "id 0x10 acceptsWrite 1 mask3 0xFFFFFFFF writeKeep 1");
  host.Add("r.so",
           "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF readAnswers 2 answerType 0x08 "
           "answerClass 4");
  host.Start();
  ASSERT_EQ(
      host.PostFrom("keeper.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("q").Key(3)),
      TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("keeper.so", "write", 1)) << host.log().Dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(host.log().Lines("r.so", "answer 1").empty())
      << "the second answer must wait while the first buffer is held\n"
      << host.log().Dump();
  host.ReleaseAll("keeper.so");
  ASSERT_TRUE(host.log().WaitForCount("r.so", "answer 1", 1)) << host.log().Dump();
  EXPECT_EQ(host.log().Lines("r.so", "answer 1")[0].Number("result"), TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("keeper.so", "write", 2));
}

TEST(Requests, InitialReadRunsOncePerStartWithoutPayloadOrKey) {
  PluginHost host;
  host.Add("r.so", "id 0x11 acceptsRead 1");
  host.Add("other.so", "id 0x12 acceptsRead 0");
  host.Start();
  ASSERT_TRUE(host.log().WaitForCount("r.so", "read", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  host.Stop();
  std::vector<ProbeLine> reads = host.log().Lines("r.so", "read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].Number("key"), 0);
  EXPECT_EQ(reads[0]["data"], "(nil)");
  EXPECT_EQ(reads[0].Number("dataSize"), 0);
  EXPECT_EQ(reads[0].Number("onCallThread"), 1);
  EXPECT_FALSE(reads[0].OnMainThread());
  EXPECT_TRUE(host.log().Lines("other.so", "read").empty());
}

TEST(Requests, ReadWhosePayloadCannotBeCopiedIsSkipped) {
  PluginHost host;
  host.Add("asker.so", "id 0x10");
  host.Add("r.so", "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF");
  host.Start();
  payload::FailNextCopiesForTest(1);
  ASSERT_EQ(
      host.PostFrom("asker.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("big").Key(4)),
      TILO_RESULT_DONE);
  ASSERT_EQ(
      host.PostFrom("asker.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("next").Key(4)),
      TILO_RESULT_DONE);
  ASSERT_TRUE(WaitForRequestReads(host, "r.so", 1));
  host.Stop();
  std::vector<ProbeLine> reads = RequestReads(host, "r.so");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0]["text"], "next");
}

// Each running Read holds a copy of its request's payload: the copies of all running Reads are
// bounded, and each reader gets its share of the bound (the bound divided among the plug-ins that
// take Reads). A Read whose copy does not fit its reader's share is skipped with a warning and
// counted, as when a copy fails; the request still answers 0 and reaches the readers that fit.
TEST(Requests, PayloadCopiesOfRunningReadsAreBoundedPerReader) {
  PluginHost host;
  host.Add("asker.so", "id 0x10");
  // Both Reads block until the stop: their copies stay held.
  host.Add("r1.so", "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF readBlocks 1");
  host.Add("r2.so", "id 0x12 acceptsRead 1 mask1 0xFFFFFFFF readBlocks 1");
  host.Start();
  RouterTestPeer::SetReadCopyLimit(host.router(), 100);  // 50 bytes for each reader
  struct Post {
    size_t bytes;  // payload; 0: none
    uint32_t key;
    size_t heldAfter;  // bytes the running Reads' copies take once the post returns
  } posts[] = {
      {30, 1, 60},   // both readers
      {30, 2, 60},   // neither: 60 bytes would be over each share
      {20, 3, 100},  // both fit exactly
      {0, 4, 100},   // no payload: both
      {1, 5, 100},   // nobody
  };
  for (const Post& post : posts) {
    ASSERT_EQ(host.PostFrom("asker.so", TestEvent()
                                            .Sender(0)
                                            .Type(0x02)
                                            .Class(1)
                                            .Payload(std::string(post.bytes, 'p'))
                                            .Key(post.key)),
              TILO_RESULT_DONE)
        << "key " << post.key;
    EXPECT_EQ(host.router().Now().readCopyBytes, post.heldAfter) << "key " << post.key;
  }
  for (const char* reader : {"r1.so", "r2.so"}) {
    ASSERT_TRUE(WaitForRequestReads(host, reader, 3)) << host.log().Dump();
  }
  EXPECT_TRUE(
      host.Logged("warning: plugin r2.so 1 Read call skipped: the payload copies of its "
                  "running Read calls would take more than its share of the 100 bytes "
                  "that Read copies may take (the bound shared by every reader)"));
  CoreMetrics metrics = host.core().ReadMetrics();
  host.Stop();
  for (const char* reader : {"r1.so", "r2.so"}) {
    std::vector<long> keys;
    for (const ProbeLine& read : RequestReads(host, reader)) {
      keys.push_back(read.Number("key"));
    }
    std::sort(keys.begin(), keys.end());  // each Read runs on a thread of its own
    EXPECT_EQ(keys, (std::vector<long>{1, 3, 4})) << reader;
  }
  for (const PluginMetrics& plugin : metrics.plugins) {
    if (plugin.fileName != "asker.so") {
      EXPECT_EQ(plugin.readsSkipped[1], 2u)
          << plugin.fileName << ": keys 2 and 5, for want of room";
    }
  }
  EXPECT_EQ(host.router().Now().readCopyBytes, 0u) << "every Read gave its room back";
}

// A reader that holds the Reads of large requests (here until the stop) takes at most its share
// of the bound on Read copies: a healthy reader of the same requests still gets every Read.
// Before the share, the slow reader's copies took the whole bound and the healthy one lost every
// Read with a payload from then on.
TEST(Requests, ASlowReaderOfLargeRequestsCostsOnlyItsOwnReads) {
  PluginHost host;
  host.Add("asker.so", "id 0x10");
  host.Add("slow.so", "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF readBlocks 1");
  host.Add("healthy.so", "id 0x12 acceptsRead 1 mask1 0xFFFFFFFF");
  host.Start();
  const std::string payload(8 << 20, 'r');
  const size_t share = ReadCopies::kDefaultLimit / 2;
  const uint32_t kRequests = 40;
  for (uint32_t key = 1; key <= kRequests; ++key) {
    ASSERT_EQ(host.PostFrom("asker.so",
                            TestEvent().Sender(0).Type(0x02).Class(1).Payload(payload).Key(key)),
              TILO_RESULT_DONE);
    ASSERT_TRUE(WaitForRequestReads(host, "healthy.so", key)) << "key " << key;
  }
  const size_t slowFits = share / payload.size();
  ASSERT_TRUE(WaitForRequestReads(host, "slow.so", slowFits));
  CoreMetrics metrics = host.core().ReadMetrics();
  host.Stop();
  EXPECT_EQ(RequestReads(host, "healthy.so").size(), kRequests) << "every Read reached it";
  EXPECT_EQ(RequestReads(host, "slow.so").size(), slowFits) << "its share, no more";
  for (const PluginMetrics& plugin : metrics.plugins) {
    uint64_t skipped = plugin.fileName == "slow.so" ? kRequests - slowFits : 0;
    EXPECT_EQ(plugin.readsSkipped[1], skipped) << plugin.fileName;
  }
}

}  // namespace
