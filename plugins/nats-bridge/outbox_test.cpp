#include "plugins/nats-bridge/outbox.h"

#include <gtest/gtest.h>

namespace natsbridge {
namespace {

// A frame that counts `bytes` against its bound.
Frame Sized(size_t bytes, bool jetStream) {
  return Frame("s", bytes - 2, jetStream);
}

// Over its bound a kind of frame is dropped and counted, without touching the other kind; the
// bytes the publisher still holds count until it is done with them.
TEST(BridgeOutbox, BoundsPerKindUntilDone) {
  Outbox outbox(1000, 3000);
  EXPECT_TRUE(outbox.Push(Sized(600, false)));
  EXPECT_FALSE(outbox.Push(Sized(600, false)));
  EXPECT_TRUE(outbox.Push(Sized(2000, true)));
  EXPECT_EQ(outbox.dropped(false), 1u);
  EXPECT_EQ(outbox.dropped(true), 0u);

  std::deque<Frame> taken;
  outbox.Take(&taken, std::chrono::milliseconds(0));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_FALSE(outbox.Push(Sized(600, false)));
  outbox.Done(taken.front().size(), 0);
  EXPECT_TRUE(outbox.Push(Sized(600, false)));
  EXPECT_EQ(outbox.dropped(false), 2u);

  outbox.Stop();
  EXPECT_FALSE(outbox.Push(Sized(10, true)));
  taken.clear();
  outbox.Take(&taken, std::chrono::hours(1));  // returns at once once stopped
  EXPECT_EQ(taken.size(), 1u);
}

}  // namespace
}  // namespace natsbridge
