/*
 * Tests the ceiling table case by case and checks that the real sources read this machine.
 */
#include "monitor/machine.h"

#include <gtest/gtest.h>

namespace {

TEST(Machine, MemoryCeilingFollowsTheMachinesMemoryAndArchitecture) {
  const uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    bool known;
    uint64_t total;
    const char* machine;
    uint64_t ceiling;
  } cases[] = {
      {true, 1 * kGiB, "x86_64", 1 * kGiB},     {true, 2 * kGiB, "x86_64", 2 * kGiB},
      {true, 2 * kGiB + 1, "x86_64", 2 * kGiB}, {true, 5 * kGiB / 2, "i686", 2 * kGiB},
      {true, 3 * kGiB, "x86_64", 2 * kGiB},     {true, 3 * kGiB + 1, "x86_64", 3 * kGiB},
      {true, 8 * kGiB, "x86_64", 3 * kGiB},     {true, 8 * kGiB, "i686", 2 * kGiB},
      {true, 8 * kGiB, "x86_64 ", 2 * kGiB},    {true, 64 * kGiB, "aarch64", 2 * kGiB},
      {false, 8 * kGiB, "x86_64", 2 * kGiB},
  };
  for (const Case& c : cases) {
    // Each case is aggregate-initialised into a MachineMemory. The streamed total and machine name
    // identify a failing case.
    EXPECT_EQ(MemoryCeiling({c.known, c.total, c.machine}), c.ceiling)
        << c.total << " " << c.machine;
  }
}

TEST(Machine, SourcesReadThisMachine) {
  MonitorSources sources = MachineSources();
  MachineMemory memory = sources.machineMemory();
  EXPECT_TRUE(memory.known);
  EXPECT_GT(memory.totalBytes, uint64_t{0});
  EXPECT_FALSE(memory.machine.empty());
  uint64_t before = 0;
  ASSERT_TRUE(sources.allocatedBytes(&before));
  // Volatile: an allocation that is never used could be elided by the compiler.
  void* volatile block = malloc(64 << 20);
  uint64_t during = 0;
  ASSERT_TRUE(sources.allocatedBytes(&during));
  free(block);
  // The bound is 64 MiB less 1 MiB of slack: 67108864 − 1048576 = 66060288 bytes more than before.
  EXPECT_GE(during, before + (64 << 20) - (1 << 20)) << "an untouched allocation counts";
  // The wall clock must agree with time() to within one second.
  EXPECT_NEAR(static_cast<double>(sources.now()), static_cast<double>(time(nullptr)), 1.0);
}

}  // namespace
