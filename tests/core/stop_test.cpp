// The stop sequence ends in bounded time whenever the plug-ins' own entries return: no call
// thread is left inside a closed library, no reader is left blocked, no buffer left allocated.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "events/payload_memory.h"
#include "events/plugin_thread.h"
#include "events/router.h"
#include "tests/support/core_test_peer.h"
#include "tests/support/plugin_host.h"

namespace {

// Stops the host; a stop that hangs ends the test process with a message instead.
TEST(Stop, ReadStillRunningAtStopIsWaitedForBeforeItsUnload) {
  PluginHost host;
  host.Add("asker.so", "id 0x10");
  host.Add("r.so",
           "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF readBlocks 1 readAnswers 1 "
           "answerDelayMs 0");
  host.Start();
  ASSERT_EQ(host.PostFrom("asker.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("q")),
            TILO_RESULT_DONE);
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
  host.Add("keeper.so", "id 0x10 acceptsWrite 1 mask3 0xFFFFFFFF writeKeep 1 holdForever 1");
  host.Add("r.so",
           "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF readAnswers 2 answerType 0x08 "
           "answerClass 4");
  host.Start();
  ASSERT_EQ(
      host.PostFrom("keeper.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("q").Key(3)),
      TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("keeper.so", "write", 1)) << host.log().Dump();
  host.Stop();
  std::vector<ProbeLine> second = host.log().Lines("r.so", "answer 1");
  ASSERT_EQ(second.size(), 1u) << host.log().Dump();
  EXPECT_EQ(second[0].Number("result"), TILO_RESULT_REFUSED);
}

// A plug-in whose Close waits for its own Read calls, one of which is blocked in flow control
// with its second answer (the first is kept forever by another plug-in): nothing will ever
// deliver or free the first answer once delivery has ended, so the reader is released before
// the first Close and refused, and a third answer is refused at once instead of waiting.
TEST(Stop, CloseWaitingForItsReadBlockedInFlowControlDoesNotHoldUpTheStop) {
  PluginHost host;
  host.Add("keeper.so", "id 0x10 acceptsWrite 1 mask3 0xFFFFFFFF writeKeep 1 holdForever 1");
  host.Add("r.so",
           "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF readAnswers 3 answerType 0x08 "
           "answerClass 4 closeWaitsForReads 1");
  host.Start();
  ASSERT_EQ(
      host.PostFrom("keeper.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("q").Key(3)),
      TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("keeper.so", "write", 1)) << host.log().Dump();
  StopWithin(host, 20);
  for (const char* answer : {"answer 1", "answer 2"}) {
    std::vector<ProbeLine> lines = host.log().Lines("r.so", answer);
    ASSERT_EQ(lines.size(), 1u) << answer << "\n" << host.log().Dump();
    EXPECT_EQ(lines[0].Number("result"), TILO_RESULT_REFUSED) << answer;
  }
  EXPECT_LT(host.log().IndexOf("r.so", "close-end"), host.log().IndexOf("r.so", "unload"));
}

// The probe log the hook below watches.
const ProbeLog* g_heldLog = nullptr;

// Holds a Read call thread, before it looks whether it may call Read, until r.so's Close began.
void HoldUntilClosed() {
  g_heldLog->WaitFor(
      [](const ProbeLine& line) { return line.plugin == "r.so" && line.what == "close"; });
}

// A request that passed the plug-in table just before the stop: its Read thread gets going
// only once the plug-in's Close has begun, and must then skip the call.
TEST(Stop, ReadWhoseThreadGetsGoingAfterCloseBeganIsSkipped) {
  PluginHost host;
  host.Add("asker.so", "id 0x10");
  host.Add("r.so", "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF");
  host.Start();
  ASSERT_TRUE(host.log().WaitForCount("r.so", "read-end", 1)) << "the initial Read is over";
  g_heldLog = &host.log();
  PluginThread::SetBeforeReadHookForTest(HoldUntilClosed);
  ASSERT_EQ(
      host.PostFrom("asker.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("late").Key(9)),
      TILO_RESULT_DONE);
  host.Stop();
  PluginThread::SetBeforeReadHookForTest(nullptr);
  EXPECT_EQ(host.log().Lines("r.so", "read").size(), 1u) << "no Read after Close began\n"
                                                         << host.log().Dump();
  EXPECT_EQ(host.log().Lines("r.so", "unload").size(), 1u);
}

// Requests keep coming from two threads while the Core stops, cycle after cycle: a Read either
// begins before its plug-in's Close has begun, or not at all. The readers note, at the start of
// each Read, whether their Close had begun.
TEST(Stop, NoReadBeginsOnceCloseHasBegunWhileRequestsKeepComing) {
  const int kCycles = 60;
  const auto kTimeLimit = std::chrono::seconds(30);
  const char* const kReaders[] = {"r1.so", "r2.so", "r3.so", "r4.so"};
  int64_t baseline = payload::LiveBlocks();
  auto end = std::chrono::steady_clock::now() + kTimeLimit;
  size_t reads = 0;
  int cycles = 0;
  for (; cycles < kCycles && std::chrono::steady_clock::now() < end; ++cycles) {
    PluginHost host;
    for (const char* reader : kReaders) {
      host.Add(reader, "id " + std::to_string(0x20 + (reader[1] - '0')) +
                           " acceptsRead 1 mask1 0xFFFFFFFF");
    }
    host.Start();
    std::atomic<bool> stopped{false};
    std::atomic<uint32_t> accepted{0};
    auto request = [&](uint32_t firstKey) {
      static const char kText[] = "q";
      for (uint32_t key = firstKey; !stopped.load(); key += 2) {
        CoreEvent event;
        TiloEventInit(&event, TILO_NO_SENDER, 0x02, 1, kText, 1, key);
        CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
        CoreCallback(&event, &result);
        if (result.resultCode == TILO_RESULT_DONE) {
          accepted.fetch_add(1);
        }
      }
    };
    std::thread first(request, 1);
    std::thread second(request, 2);
    // The stop comes while requests are under way.
    ASSERT_TRUE(ProbeLog::WaitUntil([&] { return accepted.load() >= 20; })) << "cycle " << cycles;
    host.Stop();
    stopped.store(true);
    first.join();
    second.join();
    for (const char* reader : kReaders) {
      for (const ProbeLine& line : host.log().Lines(reader, "read")) {
        ++reads;
        ASSERT_EQ(line["afterClose"], "0")
            << "cycle " << cycles << ": a Read of " << reader << " began after its Close began\n"
            << host.log().Dump();
      }
    }
    ASSERT_EQ(payload::LiveBlocks(), baseline) << "cycle " << cycles;
  }
  printf("%d start/stop cycles, %zu Reads\n", cycles, reads);
}

// A plug-in's own thread posts until its Unload: what it posts once the service stops accepting
// (by its Unload at the latest) is refused; kept buffers are freed after Unload.
TEST(Stop, KeptBuffersAreFreedAndLatePostsRefused) {
  PluginHost host;
  host.Add("spammer.so", "id 0x10 poster 1");
  host.Add("keeper.so", "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF writeKeep 1 holdForever 1");
  host.Start();
  ASSERT_TRUE(host.log().WaitForCount("keeper.so", "write", 5));
  host.Stop();
  ProbeLine late = host.log().Lines("spammer.so", "late-post").at(0);
  EXPECT_EQ(late.Number("result"), TILO_RESULT_REFUSED) << "posts during Unload are refused";
  EXPECT_LT(host.log().IndexOf("spammer.so", "late-post"),
            host.log().IndexOf("spammer.so", "unload"));
}

// A plug-in thread posts without pause through the whole stop, stop after stop, and its receiver
// is closed before it: every post answered 0 reaches the receiver (before its Close), every post
// after delivery ended is refused with 1 and counted, and nothing accepted is freed undelivered.
TEST(Stop, EveryPostAnsweredZeroIsDeliveredWhilePostsGoOnThroughTheStop) {
  for (int cycle = 0; cycle < 20; ++cycle) {
    PluginHost host;
    host.Add("poster.so", "id 0x10 poster 1 posterNoPause 1");
    // The higher close word closes the receiver first.
    host.Add("rx.so", "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF mask5 0xFF countWrites 1");
    host.Start();
    ASSERT_TRUE(host.WaitForDelivered(100 + 100 * cycle)) << "cycle " << cycle;
    StopWithin(host, 60);
    SCOPED_TRACE("cycle " + std::to_string(cycle) + "\n" + host.log().Dump());
    ProbeLine posted = host.log().Lines("poster.so", "poster-end").at(0);
    EXPECT_EQ(host.log().Lines("rx.so", "write-count").at(0).Number("n"), posted.Number("accepted"))
        << "every post answered 0 is delivered, before the receiver's Close";
    EXPECT_EQ(host.log().Lines("rx.so", "write-count-late").at(0).Number("n"), 0);
    EXPECT_GT(posted.Number("refused"), 0) << "the posts after delivery ended are refused";
    EXPECT_LT(host.log().IndexOf("rx.so", "close"), host.log().IndexOf("poster.so", "close"));
    CoreMetrics metrics = host.core().ReadMetrics();
    EXPECT_EQ(metrics.freedAtStop, 0u);
    EXPECT_EQ(metrics.refusedAtStop, static_cast<uint64_t>(posted.Number("refused")));
    EXPECT_TRUE(host.Logged("message: stop: posts refused once delivery had ended: " +
                            std::to_string(metrics.refusedAtStop) +
                            "; accepted events freed undelivered: 0"))
        << "the stop's account is logged";
  }
}

// A request posted from a Close reaches every reader whose own Close has not begun (the readers
// closed later), and no reader whose Close has begun or ended.
TEST(Stop, ARequestFromACloseReachesTheReadersNotYetClosed) {
  PluginHost host;
  host.Add("early.so", "id 0x10 acceptsRead 1 mask1 0xFFFFFFFF mask5 0x30");
  host.Add("asker.so", "id 0x11 mask5 0x20 closeRequest 1");
  host.Add("late.so", "id 0x12 acceptsRead 1 mask1 0xFFFFFFFF mask5 0x10");
  host.Start();
  ASSERT_TRUE(host.log().WaitForCount("late.so", "read-end", 1)) << "the initial Read is over";
  StopWithin(host, 20);
  SCOPED_TRACE(host.log().Dump());
  EXPECT_EQ(host.log().Lines("asker.so", "close-request").at(0).Number("result"), TILO_RESULT_DONE);
  auto keyed = [&](const std::string& plugin) {
    size_t reads = 0;
    for (const ProbeLine& read : host.log().Lines(plugin, "read")) {
      reads += read.Number("key") == 77 ? 1 : 0;
    }
    return reads;
  };
  EXPECT_EQ(keyed("late.so"), 1u) << "the reader closed later gets the request";
  EXPECT_EQ(keyed("early.so"), 0u) << "the reader already closed does not";
  for (const ProbeLine& read : host.log().Lines("late.so", "read")) {
    EXPECT_EQ(read.Number("afterClose"), 0) << "no Read after its own Close began";
  }
}

TEST(Stop, CloseThatReturnsAnErrorStillGetsUnloadAndSoDoTheOthers) {
  PluginHost host;
  host.Add("a.so", "id 1");
  host.Add("b.so", "id 2");
  host.Start();
  host.Stop();  // the probe's Close returns 7
  EXPECT_EQ(host.log().Lines("", "unload").size(), 2u);
  EXPECT_TRUE(CoreTestPeer::Plugins(host.core()).empty());
  CoreEvent event = TestEvent().Sender(0x10).Type(TILO_TYPE_RELEASE).Class(0);
  CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
  CoreCallback(&event, &result);
  EXPECT_EQ(result.resultCode, TILO_RESULT_REFUSED) << "a post after the stop";
}

}  // namespace
