// Plug-ins that misbehave without crashing: a Write that blocks for seconds, an Unload that
// fails, a plug-in that keeps what it is given forever while others post. The stop sequence still
// ends, nothing is lost, nothing leaks. (A Read blocked until stop, a reader blocked in flow
// control and posts after Close are in stop_test.cpp.)
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "events/call_counter.h"
#include "runtime/pt_thread.h"
#include "tests/support/core_test_peer.h"
#include "tests/support/plugin_host.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the warnings about `plugin`'s Read calls skipped over the limit say: how many lines, how
// many calls the first line counts, and how many calls all of them count together.
struct SkipReports {
  int lines = 0;
  uint64_t first = 0;
  uint64_t total = 0;
};

SkipReports SkippedOverTheLimit(PluginHost& host, const std::string& plugin) {
  const std::regex report("warning: plugin " + plugin +
                          " ([0-9]+) Read calls? skipped: 64 Read calls already running, the "
                          "most one plug-in may have at once");
  SkipReports reports;
  for (const std::string& message : host.Messages()) {
    std::smatch match;
    if (std::regex_match(message, match, report)) {
      uint64_t count = std::stoull(match[1]);
      reports.first = reports.lines++ == 0 ? count : reports.first;
      reports.total += count;
    }
  }
  return reports;
}

// A Write that takes two seconds holds up the delivery of everything queued behind it; once it
// returns, every event reaches the other receiver, in the order posted.
TEST(Faults, WriteBlockingForSecondsDelaysButLosesNothing) {
  PluginHost host;
  host.Add("poster.so", "id 0x10");
  host.Add("slow.so", "id 0x11 acceptsWrite 1 mask3 0xFFFFFFFF writeDelayMs 2000");
  host.Add("fast.so", "id 0x12 acceptsWrite 1 mask1 0xFFFFFFFF");
  host.Start();
  ASSERT_EQ(
      host.PostFrom("poster.so", TestEvent().Sender(0x10).Type(0x08).Class(1).Payload("slow")),
      TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("slow.so", "write", 1));
  Clock::time_point blocked = Clock::now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(host.PostFrom("poster.so", TestEvent().Sender(0x10).Type(0x02).Class(1).Payload(
                                             "e" + std::to_string(i))),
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
}

// Stop waits for a Write that is still blocked: the delivery thread ends its drain (every event
// queued before the stop still reaches its receiver) before the plug-ins are closed.
TEST(Faults, StopDuringABlockedWriteWaitsForTheDrain) {
  PluginHost host;
  host.Add("poster.so", "id 0x10");
  host.Add("slow.so", "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF writeDelayMs 500");
  host.Start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(
        host.PostFrom("poster.so", TestEvent().Sender(0x10).Type(0x02).Class(1).Payload("queued")),
        TILO_RESULT_DONE);
  }
  ASSERT_TRUE(host.log().WaitForCount("slow.so", "write", 1));
  host.Stop();
  EXPECT_EQ(host.log().Lines("slow.so", "write").size(), 3u) << host.log().Dump();
  EXPECT_EQ(host.log().Lines("", "unload").size(), 2u) << host.log().Dump();
}

// A plug-in whose own thread posts faster than the receivers take the events: the stop must not
// wait for a queue that never empties. Everything queued before the stop still arrives; what is
// posted while the last drain runs is freed undelivered.
TEST(Faults, StopEndsWhilePostsOutpaceDelivery) {
  PluginHost host;
  host.Add("spammer.so", "id 0x10 poster 1");
  host.Add("slow.so", "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF writeDelayMs 3");
  host.Start();
  ASSERT_TRUE(host.log().WaitForCount("slow.so", "write", 50));
  StopWithin(host, 20);
  EXPECT_EQ(host.log().Lines("spammer.so", "late-post").at(0).Number("result"),
            TILO_RESULT_REFUSED);
}

// A reader whose Read calls block until its Close, flooded with requests: it runs at most
// TILO_READ_CALLS_MAX of them at once (the initial Read among them) and the rest skip it, with a
// warning at the first skip and the later ones counted, not logged one by one. The requests
// still reach the other readers; the stop closes, waits for and unloads as usual.
TEST(Faults, ReaderFloodedWithRequestsRunsAtMostTheLimitOfReadsAtOnce) {
  PluginHost host;
  host.Add("asker.so", "id 0x10");
  host.Add("slow.so", "id 0x11 acceptsRead 1 mask1 0xFFFFFFFF readBlocks 1");
  host.Add("other.so", "id 0x12 acceptsRead 1 mask2 0xFFFFFFFF");
  host.Start();
  ASSERT_TRUE(host.log().WaitForCount("slow.so", "read", 1)) << "the initial Read, blocked";
  int threads = ThreadCount();
  Clock::time_point began = Clock::now();
  const int kRequests = 1000;
  for (int i = 1; i <= kRequests; ++i) {
    ASSERT_EQ(
        host.PostFrom("asker.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("q").Key(i)),
        TILO_RESULT_DONE);
  }
  ASSERT_TRUE(host.log().WaitForCount("slow.so", "read", TILO_READ_CALLS_MAX));
  EXPECT_TRUE(ProbeLog::WaitUntil([&] { return ThreadCount() <= threads + TILO_READ_CALLS_MAX; }))
      << ThreadCount() << " threads, " << threads << " before the requests";
  // Skipping a reader does not refuse the request: the others still get it.
  ASSERT_EQ(host.PostFrom("asker.so", TestEvent().Sender(0).Type(0x06).Class(1).Payload("last").Key(
                                          kRequests + 1)),
            TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitFor([](const ProbeLine& line) {
    return line.plugin == "other.so" && line.what == "read" && line.Number("key") == 1001;
  })) << host.log().Dump();
  host.Stop();
  Clock::duration took = Clock::now() - began;

  EXPECT_EQ(host.log().Lines("slow.so", "read").size(), static_cast<size_t>(TILO_READ_CALLS_MAX));
  EXPECT_EQ(host.log().Lines("slow.so", "read-end").size(),
            static_cast<size_t>(TILO_READ_CALLS_MAX));
  SkipReports skips = SkippedOverTheLimit(host, "slow.so");
  EXPECT_EQ(skips.first, 1u) << "the first skip is reported at once";
  EXPECT_EQ(skips.total, static_cast<uint64_t>(kRequests + 1 - (TILO_READ_CALLS_MAX - 1)))
      << "every skip is counted, the last ones reported at the stop";
  EXPECT_LE(skips.lines, 2 + took / CallCounter::kSkipReportInterval);
  EXPECT_EQ(host.log().Lines("", "unload").size(), 3u);
}

// When the system starts no thread for a call, that call is skipped with an error line naming
// the plug-in, as when its payload cannot be copied: the load-time IOCTL, a Read for a request.
// The service goes on, later calls run, and the stop is not held up by the calls that never ran.
TEST(Faults, CallWhoseThreadCannotStartIsSkippedWithAnError) {
  PluginHost host;
  host.Add("asker.so", "id 0x10");
  host.Add("ioctl.so", "id 0x11 loadIoctl 1");
  host.Add("r.so", "id 0x12 acceptsRead 1 mask1 0xFFFFFFFF");
  pt::thread::fail_next_starts_for_test(1);  // the only call thread while loading: the IOCTL
  host.Start();
  ASSERT_TRUE(host.log().WaitForCount("r.so", "read", 1)) << "the initial Read";
  pt::thread::fail_next_starts_for_test(1);
  ASSERT_EQ(
      host.PostFrom("asker.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("lost").Key(1)),
      TILO_RESULT_DONE);
  ASSERT_EQ(
      host.PostFrom("asker.so", TestEvent().Sender(0).Type(0x02).Class(1).Payload("next").Key(2)),
      TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("r.so", "read", 2)) << host.log().Dump();
  host.Stop();

  std::vector<ProbeLine> reads = host.log().Lines("r.so", "read");
  ASSERT_EQ(reads.size(), 2u) << host.log().Dump();
  EXPECT_EQ(reads[1]["text"], "next");
  EXPECT_TRUE(host.log().Lines("ioctl.so", "load-ioctl").empty());
  EXPECT_TRUE(
      host.Logged("error: plugin ioctl.so load IOCTL skipped: no thread could be started "
                  "(Resource temporarily unavailable)"));
  EXPECT_TRUE(
      host.Logged("error: plugin r.so 1 Read call skipped: no thread could be started "
                  "(Resource temporarily unavailable)"));
  EXPECT_EQ(host.log().Lines("", "unload").size(), 3u);
}

// Failing Close (the probe's returns 7) and Unload results are ignored: every plug-in is still
// unloaded, in the close order, and kept buffers of a plug-in that never releases are freed.
TEST(Faults, FailingUnloadAndBuffersNeverReleased) {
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
}

}  // namespace
