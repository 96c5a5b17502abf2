#include "core/core.h"

#include <gtest/gtest.h>

#include "tests/support/core_test_peer.h"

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

TEST(Core, StopWithoutStartAndDestructionWithoutStartAreHarmless) {
  Core stopped_only(Executable());
  stopped_only.Stop();
  Core never_started(Executable());
}

}  // namespace
