/*
 * Checks the two foldings of an event class and the mask test from match.h: a table of classes
 * traced through DeliveryMatchValue and RequestMatchValue, then, for each mask index, that only
 * its own selector admits a class its mask covers.
 */
#include "events/match.h"

#include <gtest/gtest.h>

namespace {

// The second test expects kSelectors[j] to select mask j alone, so these must equal
// TILO_TYPE_SELECTOR(j) in order.
const uint32_t kSelectors[TILO_INTEREST_MASK_COUNT] = {0x01, 0x02, 0x04, 0x08, 0x10,
                                                       0x20, 0x40, 0x80, 0x400};

TEST(Match, DeliveryShiftsTheTopByteLeftRequestsShiftItRight) {
  struct Case {
    uint32_t eventClass, delivery, request;
  } cases[] = {
      {0x00000000, 0x00000000, 0x00000000}, {0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF},
      {0x01000000, 0x02000000, 0x00800000}, {0x01000002, 0x02000002, 0x00800002},
      {0x40000000, 0x80000000, 0x20000000}, {0x80000000, 0x00000000, 0x40000000},
      {0xFF000000, 0xFE000000, 0x7F800000}, {0x01800001, 0x02800001, 0x00800001},
  };
  // E.g. 0x80000000: delivery shifts bit 31 out and gets 0, while a request moves it to bit 30 and
  // gets 0x40000000.
  for (const Case& c : cases) {
    EXPECT_EQ(DeliveryMatchValue(c.eventClass), c.delivery) << std::hex << c.eventClass;
    EXPECT_EQ(RequestMatchValue(c.eventClass), c.request) << std::hex << c.eventClass;
  }
}

TEST(Match, EachSelectorPicksItsOwnMask) {
  for (int i = 0; i < TILO_INTEREST_MASK_COUNT; ++i) {
    PluginInfo info{};
    info.interestMask[i] = 0x0000000F;
    for (int j = 0; j < TILO_INTEREST_MASK_COUNT; ++j) {
      EXPECT_EQ(InterestMatches(info, kSelectors[j], 0x5), i == j) << i << " " << j;
    }
    // 0x15 & 0xF is 0x5, not 0x15, so bit 4 is uncovered.
    EXPECT_FALSE(InterestMatches(info, kSelectors[i], 0x15)) << "the mask must cover every bit";
    EXPECT_TRUE(InterestMatches(info, kSelectors[i], 0)) << "an empty class matches any mask";
  }
}

}  // namespace
