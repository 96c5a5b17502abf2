// The printer example's reading of the core's notices, fed with the documents exactly as the
// core prints them, so that a change of either side shows here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "examples/printer/notices.h"
#include "monitor/documents.h"
#include "tiloserver/tilo_plugin.h"

namespace {

using testing::HasSubstr;

// What PrintNotice writes, and whether it took the payload as a notice.
std::string Printed(uint32_t type, const std::string& payload, int* known) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  *known = PrintNotice(out, type, payload.data(), static_cast<uint32_t>(payload.size()));
  fclose(out);
  std::string result(text, size);
  free(text);
  return result;
}

TEST(PrinterNotices, ModuleStatusNamesEveryPluginWithItsIdInHex) {
  std::string payload = PrintCompact(ModuleStatusDocument(
      "tiloserver", {{"a.so", 0, 12, 3, 0x10000u}, {"b.so", 5, 0, 1, 0xF0000000u}}));
  int known = 0;
  std::string text = Printed(TILO_NOTICE_DOCUMENT, payload, &known);
  EXPECT_EQ(known, 1);
  EXPECT_EQ(text,
            "[printer] module status: core tiloserver, version 4.11.8.32040, ID 0x80000000\n"
            "[printer]   plug-in a.so, ID 0x00010000: Open returned 0 (ok); Load took 12 ms, "
            "Open 3 ms\n"
            "[printer]   plug-in b.so, ID 0xF0000000: Open returned 5 (failed, still loaded); "
            "Load took 0 ms, Open 1 ms\n"
            "[printer]   2 plug-ins besides the core\n");
}

// The setting says whether throttling may happen; the state says whether it happens now. A
// newcomer must not take one for the other.
TEST(PrinterNotices, SettingAndThrottlingStateAreToldApart) {
  struct Case {
    uint32_t type;
    std::string payload;
    const char* line;
  } cases[] = {
      {TILO_NOTICE_DOCUMENT, PrintCompact(SettingsDocument(true)),
       "[printer] setting from core.xml: memory throttling enabled (video is refused while "
       "memory is low)\n"},
      {TILO_NOTICE_DOCUMENT, PrintCompact(SettingsDocument(false)),
       "[printer] setting from core.xml: memory throttling disabled (video is never refused)\n"},
      {TILO_NOTICE_THROTTLE, PrintCompact(ThrottleDocument(true, 86400)),
       "[printer] throttling state: memory is low, video refused since 1970-01-02 00:00:00 UTC\n"},
      {TILO_NOTICE_THROTTLE, PrintCompact(ThrottleDocument(false, 0)),
       "[printer] throttling state: memory ok, video flows, as of 1970-01-01 00:00:00 UTC\n"},
      {TILO_NOTICE_TEXT, "system time changed by 5 seconds",
       "[printer] core says: system time changed by 5 seconds\n"},
  };
  for (const Case& c : cases) {
    int known = 0;
    EXPECT_EQ(Printed(c.type, c.payload, &known), c.line) << c.payload;
    EXPECT_EQ(known, 1) << c.payload;
  }
}

// Anything else is left to the caller, which shows it as it came.
TEST(PrinterNotices, UnknownPayloadsAreNotClaimed) {
  struct Case {
    uint32_t type;
    std::string payload;
  } cases[] = {
      {TILO_NOTICE_DOCUMENT, "<Doc/>"},
      {TILO_NOTICE_DOCUMENT, "<?xml ?><Korvo><Memory ID=\"1\" /></Korvo>"},
      {TILO_TYPE_SELECTOR_1, "tick 1"},
      {TILO_NOTICE_DOCUMENT, ""},
  };
  for (const Case& c : cases) {
    int known = 1;
    EXPECT_EQ(Printed(c.type, c.payload, &known), "") << c.payload;
    EXPECT_EQ(known, 0) << c.payload;
  }
}

}  // namespace
