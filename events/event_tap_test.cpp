/*
 * Tests TapFilter parsing and matching, a TapHub fanning offered events out to a bounded set of
 * attached taps, and a full tap's drop counting, including with a concurrent reader. Each test
 * attaches through the hub, offers fields built by Event, drains with Take and detaches every tap
 * it attached.
 */
#include "events/event_tap.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Builds one event's fields. An empty payload gets a null data pointer and size 0, and `payload`
// must outlive the result because only its pointer is kept.
CoreEventFields Event(uint32_t sender, uint32_t type, uint32_t cls, const std::string& payload,
                      uint32_t key = 0) {
  CoreEventFields fields{};
  fields.senderId = sender;
  fields.type = type;
  fields.eventClass = cls;
  fields.requestKey = key;
  fields.data = payload.empty() ? nullptr : payload.data();
  fields.dataSize = static_cast<uint32_t>(payload.size());
  return fields;
}

// Each row gives four filter strings (null means no condition) and the expected outcome against
// one event. Type 0x04 and 0x2 pass by a shared bit with 0x06, while 1 does not. Sender "80" is
// decimal 0x50. Rows that fail to parse (a letter, empty, negative, wider than 32 bits, a trailing
// space) must report "not a number".
TEST(EventTap, FiltersParseAndMatchEveryConditionGiven) {
  struct Case {
    const char *type, *cls, *sender, *mask;
    bool parses, matches;  // the event: sender 0x50, type 0x06, class 0x01000003
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, true, true},
      {"0x04", nullptr, nullptr, nullptr, true, true},  // shares a bit
      {"1", nullptr, nullptr, nullptr, true, false},
      {nullptr, "0x01000003", nullptr, nullptr, true, true},
      {nullptr, "3", nullptr, nullptr, true, false},  // the whole class word
      {nullptr, nullptr, "80", nullptr, true, true},
      {nullptr, nullptr, "0x51", nullptr, true, false},
      {nullptr, nullptr, nullptr, "0x02000003", true, true},  // the folded class 0x02000003
      {nullptr, nullptr, nullptr, "0x01000003", true, false},
      {"0x2", "0x01000003", "0x50", "0xffffffff", true, true},
      {"0x2", "0x01000003", "0x51", "0xffffffff", true, false},
      {"x", nullptr, nullptr, nullptr, false, false},
      {nullptr, "", nullptr, nullptr, false, false},
      {nullptr, nullptr, "-1", nullptr, false, false},
      {nullptr, nullptr, nullptr, "0x100000000", false, false},
      {nullptr, nullptr, "12 ", nullptr, false, false},
  };
  const CoreEventFields event = Event(0x50, 0x06, 0x01000003, "");
  for (const Case& c : cases) {
    std::string problem;
    std::optional<TapFilter> filter = TapFilter::Parse(c.type, c.cls, c.sender, c.mask, &problem);
    std::string name = std::string(c.type ? c.type : "-") + " " + (c.cls ? c.cls : "-") + " " +
                       (c.sender ? c.sender : "-") + " " + (c.mask ? c.mask : "-");
    ASSERT_EQ(filter.has_value(), c.parses) << name;
    if (filter) {
      EXPECT_EQ(filter->Matches(event), c.matches) << name;
    } else {
      EXPECT_NE(problem.find("not a number"), std::string::npos) << problem;
    }
  }
}

// A full ring drops what comes next and counts it; what was taken makes room again. Records keep
// the fields and the first bytes of the payload.
TEST(EventTap, AFullRingDropsAndCountsWhatComesNext) {
  TapHub hub;
  EXPECT_FALSE(hub.Active());
  EventTap* tap = hub.Attach(TapFilter{});
  ASSERT_NE(tap, nullptr);
  EXPECT_TRUE(hub.Active());
  const std::string payload(100, 'p');
  // Offers kCapacity + 5 events keyed from 0 upward. The last 5 find the ring full and are
  // dropped, so the kept keys run from 0 to kCapacity - 1.
  for (uint32_t key = 0; key < EventTap::kCapacity + 5; ++key) {
    hub.Offer(Event(0x50, 0x02, 0x7, payload, key));
  }
  EXPECT_EQ(tap->Dropped(), 5u);
  EXPECT_EQ(hub.DroppedTotal(), 5u);
  std::vector<TapRecord> records;
  EXPECT_EQ(tap->Take(&records, 10), 10u);
  // Taking 10 made room, so this event is stored behind the kCapacity - 10 still queued.
  hub.Offer(Event(0x50, 0x02, 0x7, "", 9999));
  EXPECT_EQ(tap->Take(&records, SIZE_MAX), EventTap::kCapacity - 10 + 1);
  ASSERT_EQ(records.size(), EventTap::kCapacity + 1);
  EXPECT_EQ(records[0].requestKey, 0u);
  EXPECT_EQ(records[EventTap::kCapacity - 1].requestKey, EventTap::kCapacity - 1);
  EXPECT_EQ(records.back().requestKey, 9999u);
  EXPECT_EQ(records.back().dataSize, 0u);
  EXPECT_EQ(records[0].dataSize, 100u);
  EXPECT_EQ(records[0].senderId, 0x50u);
  EXPECT_EQ(records[0].eventClass, 0x7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(records[0].head), TapRecord::kHeadBytes),
            payload.substr(0, TapRecord::kHeadBytes));
  EXPECT_FALSE(tap->HasEvents());
  hub.Detach(tap);
  EXPECT_FALSE(hub.Active());
  EXPECT_EQ(hub.DroppedTotal(), 5u) << "the total outlives the tap";
}

TEST(EventTap, AtMostKMaxTapsAreAttachedAndADetachedSlotIsReused) {
  TapHub hub;
  std::vector<EventTap*> taps;
  for (size_t index = 0; index < TapHub::kMaxTaps; ++index) {
    taps.push_back(hub.Attach(TapFilter{}));
    ASSERT_NE(taps.back(), nullptr);
  }
  // With every slot in use, Attach answers null rather than growing.
  EXPECT_EQ(hub.Attach(TapFilter{}), nullptr);
  // Offered while slot 3 is still attached, so that ring holds an event when it is detached; the
  // reused ring must not carry it.
  hub.Offer(Event(1, 1, 1, "x"));
  hub.Detach(taps[3]);
  EXPECT_EQ(hub.Attached(), TapHub::kMaxTaps - 1);
  TapFilter onlyTwo;
  onlyTwo.sender = 2;
  EventTap* again = hub.Attach(onlyTwo);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->HasEvents()) << "a reused ring starts empty";
  // Sender 1 fails the sender-2 filter, so nothing reaches the new tap.
  hub.Offer(Event(1, 1, 1, "x"));
  EXPECT_FALSE(again->HasEvents()) << "its own filter";
  for (EventTap* tap : taps) {
    if (tap != taps[3])
      hub.Detach(tap);
  }
  hub.Detach(again);
  EXPECT_EQ(hub.Attached(), 0u);
  EXPECT_FALSE(hub.Active());
}

// The delivery thread offers while the reader takes: every event is either read, in order, or
// counted dropped.
TEST(EventTap, EveryEventOfferedIsReadInOrderOrCountedDropped) {
  TapHub hub;
  EventTap* tap = hub.Attach(TapFilter{});
  constexpr uint32_t kEvents = 200000;
  std::atomic<bool> done{false};
  std::thread delivery([&] {
    for (uint32_t key = 1; key <= kEvents; ++key) {
      hub.Offer(Event(0x50, 1, 1, "abc", key));
    }
    done = true;
  });
  uint64_t read = 0;
  // Keys start at 1, so 0 is below every key. Dropped events leave gaps, which the strictly
  // increasing check allows.
  uint32_t last = 0;
  std::vector<TapRecord> records;
  for (bool finished = false; !finished;) {
    // done is read before the Take. Once it reads true every offer has finished, and the Take
    // after the loop collects what this 64-record take left.
    finished = done.load();
    records.clear();
    tap->Take(&records, 64);
    for (const TapRecord& record : records) {
      ASSERT_GT(record.requestKey, last);
      last = record.requestKey;
    }
    read += records.size();
  }
  records.clear();
  read += tap->Take(&records, SIZE_MAX);
  delivery.join();
  // Nothing is lost or read twice: reads plus drops equal the offers.
  EXPECT_EQ(read + tap->Dropped(), kEvents);
  hub.Detach(tap);
}

}  // namespace
