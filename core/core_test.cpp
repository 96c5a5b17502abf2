#include "core/core.h"

#include <gtest/gtest.h>

// Reads the Core's private state for the tests.
class CoreTestPeer {
 public:
  static bool HasWakeup(const Core& core) { return core.m_wakeup != nullptr; }
  static bool MemoryLow(const Core& core) { return core.m_memoryLow; }
  static void SetThrottled(Core& core) {
    core.m_memoryLow = true;
    core.m_lowMemoryTime = 1700000000;
  }
  static time_t LowMemoryTime(const Core& core) { return core.m_lowMemoryTime; }
};

namespace {

wxFileName Executable() { return wxFileName("/opt/tilo/tiloserver"); }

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
