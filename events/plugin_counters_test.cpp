#include "events/plugin_counters.h"

#include <gtest/gtest.h>

namespace {

CoreEventFields Fields(uint32_t sender, uint32_t type) {
  CoreEventFields fields{};
  fields.senderId = sender;
  fields.type = type;
  return fields;
}

uint64_t RefusedWith(const PluginCounters& counters, int32_t code) {
  for (size_t index = 0; index < PluginCounters::kRefusalCodes.size(); ++index) {
    if (PluginCounters::kRefusalCodes[index] == code) {
      return counters.Refused(index);
    }
  }
  ADD_FAILURE() << "no refusal code " << code;
  return 0;
}

// Each post lands in exactly one place: an accepted event under its sender, a request in the
// total, a refusal under its sender and code; anonymous or unknown senders in the "other" row.
TEST(PluginCounters, CountsEachPostUnderItsSenderAndOutcome) {
  PluginCounterTable table;
  PluginCounters* a = table.Register(0x10, "a.so");
  ASSERT_NE(a, nullptr);
  PluginCounters& other = table.Other();

  table.CountPost(Fields(0x10, 0x01), TILO_RESULT_DONE);
  table.CountPost(Fields(0x10, 0x01), TILO_RESULT_DONE);
  table.CountPost(Fields(0x10, 0x01), TILO_RESULT_THROTTLED);
  table.CountPost(Fields(0x10, 0x01), TILO_RESULT_NO_MEMORY);
  table.CountPost(Fields(0x10, TILO_TYPE_RELEASE), TILO_RESULT_DONE);     // not an event
  table.CountPost(Fields(0x10, TILO_TYPE_RELEASE), TILO_RESULT_REFUSED);  // after the stop
  table.CountPost(Fields(TILO_NO_SENDER, 0x01), TILO_RESULT_DONE);        // a request
  table.CountPost(Fields(TILO_NO_SENDER, TILO_TYPE_CANCEL), TILO_RESULT_DONE);
  table.CountPost(Fields(TILO_NO_SENDER, 0x01), TILO_RESULT_REFUSED);
  table.CountPost(Fields(0x99, 0x01), TILO_RESULT_DONE);  // no such plug-in
  table.CountNotice(TILO_RESULT_DONE);

  EXPECT_EQ(a->Posted(), 2u);
  EXPECT_EQ(RefusedWith(*a, TILO_RESULT_THROTTLED), 1u);
  EXPECT_EQ(RefusedWith(*a, TILO_RESULT_NO_MEMORY), 1u);
  EXPECT_EQ(RefusedWith(*a, TILO_RESULT_REFUSED), 1u);
  EXPECT_EQ(RefusedWith(*a, TILO_RESULT_NO_SEQUENCE), 0u);
  EXPECT_EQ(table.Requests(), 1u);
  EXPECT_EQ(table.Notices(), 1u);
  EXPECT_EQ(other.Posted(), 1u);
  EXPECT_EQ(RefusedWith(other, TILO_RESULT_REFUSED), 1u);
}

TEST(PluginCounters, RegistersEachIdOnceAndCountsTheRestAsOtherWhenFull) {
  PluginCounterTable table;
  PluginCounters* first = table.Register(7, "seven.so");
  EXPECT_EQ(table.Register(7, "again.so"), first) << "one row per ID";
  for (uint32_t id = 100; table.Rows().size() < PluginCounterTable::kCapacity; ++id) {
    ASSERT_NE(table.Register(id, "p.so"), nullptr);
  }
  EXPECT_EQ(table.Register(5, "late.so"), nullptr);
  table.CountPost(Fields(5, 0x01), TILO_RESULT_DONE);
  EXPECT_EQ(table.Other().Posted(), 1u);
  EXPECT_EQ(&table.Find(7), first);
  EXPECT_EQ(table.Rows().front()->FileName(), "seven.so");
  // A full table still finds every row by its ID, the colliding ones included.
  for (const PluginCounters* row : table.Rows()) {
    ASSERT_EQ(&table.Find(row->Id()), row) << row->Id();
  }
}

}  // namespace
