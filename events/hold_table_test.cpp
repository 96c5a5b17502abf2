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
// being called is the call itself, and a release it posts during that call, from the calling
// thread or from another of its own, still takes it away. The same whether or not the calling
// thread said it makes the calls (a release on that thread then pays no barrier).
TEST(HoldTable, HoldOfTheCalledPluginIsTheCall) {
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "calls on a marked thread" : "calls on an unmarked thread");
    HoldTable holds;
    if (marked) {
      holds.MakeCallsOnThisThread();
    }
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

    holds.BeginCall(&buffer, 6);
    std::thread([&] { EXPECT_FALSE(holds.Release(&buffer, 6)); }).join();
    EXPECT_FALSE(holds.EndCall(&buffer, 6, true, kCore))
        << "released from another of its threads during the call: its keep writes nothing";
    EXPECT_TRUE(holds.TakeAll().empty());
  }
}

const uint32_t kCore = 0x80000000u;
const int kRounds = 20000;

// Holder 1's release of `buffer` from a thread of its own, once per round, the moment the test's
// thread lets it go: a plug-in thread racing the delivery thread's end of a call.
class RacingRelease {
 public:
  RacingRelease(HoldTable& holds, int* buffer)
      : m_thread([this, &holds, buffer] {
          for (int round = 0; round < kRounds; ++round) {
            while (m_go.load() != round) {
            }
            holds.Release(buffer, 1);
            m_done.store(round);
          }
        }) {}
  ~RacingRelease() { m_thread.join(); }
  void Go(int round) { m_go.store(round); }
  void WaitDone(int round) {
    while (m_done.load() != round) {
    }
  }

 private:
  std::atomic<int> m_go{-1};
  std::atomic<int> m_done{-1};
  std::thread m_thread;
};

// A release that the called plug-in posts from another thread just as its call ends (keep 0)
// must not outlive that call: the next call that hands the same address to the same holder, and
// is kept, must stay kept. Before, the release could land between EndCall's look at the call
// state and its clearing, and its mark then dropped the next keep at that address.
TEST(HoldTable, ReleaseRacingTheEndOfACallDoesNotDropALaterKeep) {
  HoldTable holds;
  int buffer = 0;
  int dropped = 0;
  {
    RacingRelease release(holds, &buffer);
    for (int round = 0; round < kRounds; ++round) {
      holds.BeginCall(&buffer, 1);
      release.Go(round);
      holds.EndCall(&buffer, 1, false, kCore);
      release.WaitDone(round);
      holds.BeginCall(&buffer, 1);
      dropped += holds.EndCall(&buffer, 1, true, kCore) ? 0 : 1;
      holds.TakeAll();
    }
  }
  EXPECT_EQ(dropped, 0) << "keeps dropped by a release of an earlier call";
}

// A keeper may release right after its call returned `keep`, from another of its threads, while
// the delivery thread is still ending the call: the release either takes the call's hold away
// (nothing is written) or finds the written hold and removes it. It is never lost: whenever the
// call left the buffer held, the core's own hold is the only one left.
TEST(HoldTable, ReleaseRightAfterAKeepingCallIsNeverLost) {
  HoldTable holds;
  int buffer = 0;
  int lost = 0;
  {
    RacingRelease release(holds, &buffer);
    for (int round = 0; round < kRounds; ++round) {
      holds.BeginCall(&buffer, 1);
      release.Go(round);  // the call has returned `keep`; the keeper releases from its thread
      bool held = holds.EndCall(&buffer, 1, true, kCore);
      release.WaitDone(round);
      if (held && !holds.Release(&buffer, kCore)) {
        ++lost;  // the keeper's hold outlived its release
      }
      holds.TakeAll();
    }
  }
  EXPECT_EQ(lost, 0) << "releases lost between the end of a keeping call and its hold";
}

}  // namespace
