#include "core/core.h"

#include <gtest/gtest.h>

#include "events/payload_memory.h"
#include "tests/support/core_test_peer.h"
#include "tests/support/plugin_host.h"

namespace {

wxFileName Executable() {
  return wxFileName("/opt/tilo/tiloserver");
}

TEST(Core, ConstructionTargetsTheCallbackAndDestructionClearsIt) {
  {
    Core core(Executable());
    EXPECT_EQ(g_callbackTarget.load(), &core);
    EXPECT_FALSE(CoreTestPeer::HasWakeup(core));
  }
  EXPECT_EQ(g_callbackTarget.load(), nullptr);
}

TEST(Core, DestroyingAnOlderCoreLeavesTheNewerTarget) {
  auto older = std::make_unique<Core>(Executable());
  Core newer(Executable());
  older.reset();
  EXPECT_EQ(g_callbackTarget.load(), &newer);
}

TEST(Core, StartMakesTheTriggerAndClearsThrottlingStopDestroysIt) {
  Core core(Executable());
  CoreTestPeer::SetThrottled(core);
  EXPECT_TRUE(core.Start());
  EXPECT_TRUE(CoreTestPeer::HasWakeup(core));
  EXPECT_FALSE(CoreTestPeer::MemoryLow(core));
  EXPECT_EQ(CoreTestPeer::LowMemoryTime(core), 0);
  core.Stop();
  EXPECT_FALSE(CoreTestPeer::HasWakeup(core));
}

// A Core that never started admits no post, whether it was stopped or not, copies no payload, and
// leaves the callback without a target when it goes.
TEST(Core, StopWithoutStartAndDestructionWithoutStartAreHarmless) {
  int64_t live = payload::LiveBlocks();
  CoreEvent event = MakeEvent(0x20, 0x02, 1, "early");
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
    EXPECT_EQ(g_callbackTarget.load(), nullptr);
  }
  EXPECT_EQ(payload::LiveBlocks(), live);
}

}  // namespace
