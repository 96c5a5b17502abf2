#include "core/core.h"

#include <gtest/gtest.h>

#include <memory>

#include "events/payload_memory.h"
#include "tests/support/core_test_peer.h"
#include "tests/support/plugin_host.h"

namespace {

wxFileName Executable() {
  return wxFileName("/opt/tilo/tiloserver");
}

// What the plug-in callback answers a post right now: a release (which every running Core
// answers with 0) and a stream start of sender 0x20 (5 while video is throttled).
int32_t PostThroughCallback(uint32_t type, uint32_t eventClass, bool sequenceStart = false) {
  CoreEvent event{};
  event.size = TILO_CORE_EVENT_SIZE;
  event.version = TILO_RECORD_VERSION;
  event.fields.senderId = 0x20;
  event.fields.type = type;
  event.fields.eventClass = eventClass;
  event.fields.body[TILO_SEQUENCE_START_INDEX] = sequenceStart ? 1 : 0;
  CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
  EXPECT_EQ(CoreCallback(&event, &result), 0);
  return result.resultCode;
}

int32_t PostRelease() {
  return PostThroughCallback(TILO_TYPE_RELEASE, 0);
}

int32_t PostStreamStart() {
  return PostThroughCallback(0x01, TILO_EVENT_CLASS_STREAM, true);
}

TEST(Core, CallbackReachesTheRunningCoreAndIsRefusedWithoutOne) {
  EXPECT_EQ(PostRelease(), TILO_RESULT_REFUSED) << "no Core";
  {
    Core core(Executable());
    EXPECT_EQ(PostRelease(), TILO_RESULT_REFUSED) << "not started: posts are not accepted yet";
    core.Start();
    EXPECT_EQ(PostRelease(), TILO_RESULT_DONE);
    core.Stop();
    EXPECT_EQ(PostRelease(), TILO_RESULT_REFUSED) << "stopped";
  }
  EXPECT_EQ(PostRelease(), TILO_RESULT_REFUSED) << "destroyed";
}

TEST(Core, DestroyingAnOlderCoreLeavesTheNewerTarget) {
  auto older = std::make_unique<Core>(Executable());
  Core newer(Executable());
  newer.Start();
  older.reset();
  EXPECT_EQ(PostRelease(), TILO_RESULT_DONE) << "the newer Core still answers";
  newer.Stop();
}

// Whatever a Router was left with before its start, stream events pass once it has started.
TEST(Core, StartAdmitsStreamEventsAndStopRefusesEveryPost) {
  Core core(Executable());
  CoreTestPeer::RouterOf(core).SetThrottled(true);
  core.Start();
  EXPECT_EQ(PostStreamStart(), TILO_RESULT_DONE) << "not throttled after the start";
  core.Stop();
  EXPECT_EQ(PostStreamStart(), TILO_RESULT_REFUSED);
  EXPECT_EQ(PostRelease(), TILO_RESULT_REFUSED);
}

// A Core that never started admits no post, whether it was stopped or not, copies no payload, and
// leaves the callback without a target when it goes.
TEST(Core, StopWithoutStartAndDestructionWithoutStartAreHarmless) {
  int64_t live = payload::LiveBlocks();
  CoreEvent event = TestEvent().Sender(0x20).Type(0x02).Class(1).Payload("early");
  for (bool stop : {true, false}) {
    {
      Core core(Executable());
      if (stop) {
        core.Stop();
      }
      CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
      EXPECT_EQ(CoreCallback(&event, &result), 0);
      EXPECT_EQ(result.resultCode, TILO_RESULT_REFUSED) << (stop ? "stopped" : "never stopped");
    }
    EXPECT_EQ(g_callbackTarget.load(), nullptr) << "no Core left behind as the target";
  }
  EXPECT_EQ(payload::LiveBlocks(), live);
}

// A plug-in call a watchdog found running long shows that plug-in degraded in the status and
// unhealthy in /health, and in its metric, until the watchdog clears it.
TEST(Core, ASlowCallShowsItsPlugInDegradedUntilCleared) {
  PluginHost host;
  host.Add("slow.so", "id 0x20");
  host.Add("fine.so", "id 0x21");
  host.Start();
  ASSERT_TRUE(JudgeHealth(host.core().ReadStatus()).healthy);
  host.core().NoteSlowCall("slow.so", false,
                           std::chrono::system_clock::now() - std::chrono::seconds(20));
  HealthVerdict health = JudgeHealth(host.core().ReadStatus());
  EXPECT_FALSE(health.healthy);
  EXPECT_NE(health.text.find("slow.so: degraded: its Write has not returned for 2"),
            std::string::npos)
      << health.text;
  EXPECT_EQ(health.text.find("fine.so"), std::string::npos) << health.text;
  CoreMetrics metrics = host.core().ReadMetrics();
  for (const PluginUp& plugin : metrics.up) {
    EXPECT_EQ(plugin.slowCall, plugin.fileName == "slow.so") << plugin.fileName;
  }
  for (const PluginHealthReading& plugin : metrics.health) {
    EXPECT_EQ(plugin.degraded, plugin.fileName == "slow.so") << plugin.fileName;
  }
  host.core().NoteSlowCall("", false, {});
  EXPECT_TRUE(JudgeHealth(host.core().ReadStatus()).healthy);
  host.Stop();
}

}  // namespace
