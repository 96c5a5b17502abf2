#include "events/payload_returns.h"

#include <gtest/gtest.h>

#include <thread>

#include "events/payload_memory.h"

namespace {

// Blocks collected on one thread are freed by another once published, each exactly once, and
// whatever was collected but not yet taken is freed by FreeEverything.
TEST(PayloadReturns, PublishedBlocksAreFreedByAnotherThreadAndTheRestAtTheEnd) {
  int64_t live = payload::LiveBlocks();
  PayloadReturns returns;
  std::thread deliverer([&] {
    for (int round = 0; round < 100; ++round) {
      for (int block = 0; block < round % 7; ++block) {
        returns.Collect(payload::Copy("x", 1));
      }
      returns.Publish();
    }
    returns.Collect(payload::Copy("", 0));  // collected, never published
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

}  // namespace
