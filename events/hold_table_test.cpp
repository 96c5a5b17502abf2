#include "events/hold_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(HoldTable, OnlyTheReleaseOfTheLastHoldOwnsTheBuffer) {
  HoldTable holds;
  int a = 0;
  int b = 0;
  holds.Add(&a, 1);
  holds.Add(&a, 2);
  holds.Add(&a, 2);
  EXPECT_FALSE(holds.Release(&a, 1));
  EXPECT_FALSE(holds.Release(&a, 1)) << "a double release";
  EXPECT_TRUE(holds.Release(&a, 2)) << "every hold of the holder goes at once";
  EXPECT_FALSE(holds.Release(&a, 2)) << "already free";
  EXPECT_FALSE(holds.Release(&b, 1)) << "never held";
  EXPECT_FALSE(holds.Release(nullptr, 1));
  holds.Add(nullptr, 1);
  holds.Add(&b, 3);
  holds.Add(&b, 4);
  EXPECT_EQ(holds.TakeAll(), std::vector<void*>{&b});
  EXPECT_FALSE(holds.Release(&b, 3));
}

// The delivery walk writes the table only for buffers someone keeps; the hold of the plug-in
// being called is the call itself, and a release it posts during that call still takes it away.
TEST(HoldTable, HoldOfTheCalledPluginIsTheCall) {
  HoldTable holds;
  int buffer = 0;
  const uint32_t kCore = 0x80000000u;
  holds.BeginCall(&buffer, 1);
  EXPECT_FALSE(holds.EndCall(&buffer, 1, false, kCore)) << "not kept: nothing written";
  EXPECT_TRUE(holds.TakeAll().empty());

  holds.BeginCall(&buffer, 2);
  EXPECT_TRUE(holds.EndCall(&buffer, 2, true, kCore)) << "kept: the keeper and the Core hold it";
  holds.BeginCall(&buffer, 3);
  EXPECT_FALSE(holds.Release(&buffer, 3)) << "released during its own call";
  EXPECT_TRUE(holds.EndCall(&buffer, 3, true, kCore)) << "still held by 2 and the Core";
  EXPECT_FALSE(holds.Release(&buffer, 3)) << "3's keep came after its release: it holds nothing";
  EXPECT_FALSE(holds.Release(&buffer, kCore));
  EXPECT_TRUE(holds.Release(&buffer, 2)) << "the last hold";

  holds.BeginCall(&buffer, 4);
  EXPECT_FALSE(holds.Release(&buffer, 5)) << "another plug-in's release is no release of 4's";
  EXPECT_TRUE(holds.EndCall(&buffer, 4, true, kCore));
  EXPECT_FALSE(holds.Release(&buffer, kCore));
  EXPECT_TRUE(holds.Release(&buffer, 4));
}

// A release that the called plug-in posts from another thread just as its call ends (keep 0)
// must not outlive that call: the next call that hands the same address to the same holder, and
// is kept, must stay kept. Before, the release could land between EndCall's look at the call
// state and its clearing, and its mark then dropped the next keep at that address.
TEST(HoldTable, ReleaseRacingTheEndOfACallDoesNotDropALaterKeep) {
  HoldTable holds;
  int buffer = 0;
  const uint32_t kCore = 0x80000000u;
  const int kRounds = 20000;
  std::atomic<int> go{-1};
  std::atomic<int> done{-1};
  std::thread releaser([&] {
    for (int round = 0; round < kRounds; ++round) {
      while (go.load() != round) {
      }
      holds.Release(&buffer, 1);
      done.store(round);
    }
  });
  int dropped = 0;
  for (int round = 0; round < kRounds; ++round) {
    holds.BeginCall(&buffer, 1);
    go.store(round);
    holds.EndCall(&buffer, 1, false, kCore);
    while (done.load() != round) {
    }
    holds.BeginCall(&buffer, 1);
    dropped += holds.EndCall(&buffer, 1, true, kCore) ? 0 : 1;
    holds.TakeAll();
  }
  releaser.join();
  EXPECT_EQ(dropped, 0) << "keeps dropped by a release of an earlier call";
}

// A keeper may release right after its call returned `keep`, from another of its threads, while
// the delivery thread is still ending the call: the release either takes the call's hold away
// (nothing is written) or finds the written hold and removes it. It is never lost: whenever the
// call left the buffer held, the core's own hold is the only one left.
TEST(HoldTable, ReleaseRightAfterAKeepingCallIsNeverLost) {
  HoldTable holds;
  int buffer = 0;
  const uint32_t kCore = 0x80000000u;
  const int kRounds = 20000;
  std::atomic<int> go{-1};
  std::atomic<int> done{-1};
  std::thread keeper([&] {
    for (int round = 0; round < kRounds; ++round) {
      while (go.load() != round) {
      }
      holds.Release(&buffer, 1);
      done.store(round);
    }
  });
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    holds.BeginCall(&buffer, 1);
    go.store(round);  // the call has returned `keep`; the keeper releases from its thread
    bool held = holds.EndCall(&buffer, 1, true, kCore);
    while (done.load() != round) {
    }
    if (held && !holds.Release(&buffer, kCore)) {
      ++lost;  // the keeper's hold outlived its release
    }
    holds.TakeAll();
  }
  keeper.join();
  EXPECT_EQ(lost, 0) << "releases lost between the end of a keeping call and its hold";
}

}  // namespace
