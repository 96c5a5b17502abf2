#include "events/payload_returns.h"

#include <gtest/gtest.h>

#include <thread>

#include "events/payload_memory.h"

namespace {

// Blocks collected on one thread are freed by another once a chunk of them is full, each exactly
// once, and whatever was collected but not yet taken is freed by FreeEverything; the chunks go
// round between the two threads.
TEST(PayloadReturns, PublishedBlocksAreFreedByAnotherThreadAndTheRestAtTheEnd) {
  int64_t live = payload::LiveBlocks();
  PayloadReturns returns;
  std::thread deliverer([&] {
    for (int block = 0; block < 5000; ++block) {
      returns.Collect(payload::Copy("x", 1), block % 3 == 0 ? 40000 : 1);
    }
  });
  std::thread poster([&] {
    for (int take = 0; take < 1000; ++take) {
      returns.FreePublished();
    }
  });
  deliverer.join();
  poster.join();
  returns.FreeEverything();
  EXPECT_EQ(payload::LiveBlocks(), live);
  returns.FreePublished();  // nothing left: frees nothing
  EXPECT_EQ(payload::LiveBlocks(), live);
}

// The delivery thread frees a few blocks at a time when it is idle: FreeSome stops after as many
// as it was allowed, and says when none is left.
TEST(PayloadReturns, FreeSomeStopsAfterTheBlocksAllowed) {
  int64_t live = payload::LiveBlocks();
  PayloadReturns returns;
  for (int block = 0; block < 3; ++block) {
    returns.Collect(payload::Copy("x", 1), 1);
  }
  EXPECT_FALSE(returns.FreeSome(2));
  EXPECT_EQ(payload::LiveBlocks(), live + 1);
  EXPECT_TRUE(returns.FreeSome(2));
  EXPECT_EQ(payload::LiveBlocks(), live);
}

}  // namespace
