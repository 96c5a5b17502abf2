// Linked into a test executable, checks after every test of it that the payload blocks alive are
// those that were alive before it: a test that leaves a payload copy behind, or frees one twice,
// fails. Tests still check the count at the moments that matter to them (while a delivery holds
// a buffer, after a refused post); the balance at the end is this file's.
#include <gtest/gtest.h>
#include <stdint.h>

#include "events/payload_memory.h"

namespace {

class LiveBlocksCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { m_before = payload::LiveBlocks(); }
  // After the test's own fixture is gone: every Core it started has been stopped and destroyed.
  void OnTestEnd(const ::testing::TestInfo& test) override {
    EXPECT_EQ(payload::LiveBlocks(), m_before)
        << test.test_suite_name() << "." << test.name()
        << " left payload blocks allocated (more) or freed some it did not allocate (fewer)";
  }

 private:
  int64_t m_before = 0;
};

// Installed before main runs, whichever main the executable has.
const bool g_installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new LiveBlocksCheck);
  return true;
}();

}  // namespace
