#include "events/cancelled_keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Cancelled keys are remembered up to a bound; past it the oldest cancellation goes first, and a
// key cancelled again counts as new.
TEST(CancelledKeys, TheOldestCancellationIsForgottenFirst) {
  struct Step {
    char op;  // 'c' cancel, 'r' revive
    uint32_t key;
    bool forgets;
    std::vector<uint32_t> cancelled;  // afterwards, of keys 1 to 6
  } steps[] = {
      {'c', 1, false, {1}},
      {'c', 2, false, {1, 2}},
      {'c', 3, false, {1, 2, 3}},
      {'c', 4, true, {2, 3, 4}},
      {'r', 3, false, {2, 4}},
      {'c', 2, false, {2, 4}},  // again: now the newest; the old entry of 3 ages out
      {'c', 5, false, {2, 4, 5}},
      {'c', 6, true, {2, 5, 6}},
      {'c', 1, true, {1, 5, 6}},
  };
  CancelledKeys keys(3);
  for (const Step& step : steps) {
    bool forgot = false;
    if (step.op == 'c') {
      forgot = keys.Cancel(step.key);
    } else {
      keys.Revive(step.key);
    }
    EXPECT_EQ(forgot, step.forgets) << step.op << step.key;
    std::vector<uint32_t> cancelled;
    for (uint32_t key = 1; key <= 6; ++key) {
      if (keys.Contains(key)) {
        cancelled.push_back(key);
      }
    }
    EXPECT_EQ(cancelled, step.cancelled) << step.op << step.key;
  }
  for (uint32_t key = 100; key < 100000; ++key) {
    keys.Cancel(key);
  }
  EXPECT_EQ(keys.Size(), 3u) << "ever-new keys cost no more";
}

}  // namespace
