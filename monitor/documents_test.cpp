/*
 * Pins the exact bytes of each document. The compact form is checked for the notices and the
 * indented form for SaveFile, so any change in attribute order, spacing or integer printing shows
 * up here.
 */
#include "monitor/documents.h"

#include <gtest/gtest.h>

namespace {

// The settings document carries Delta="0" and the throttle document does not.
TEST(Documents, SettingsAndThrottleNoticesPrintByteForByte) {
  EXPECT_EQ(PrintCompact(SettingsDocument(true)),
            "<?xml ?><Korvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /></Korvo>");
  EXPECT_EQ(PrintCompact(SettingsDocument(false)),
            "<?xml ?><Korvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\" /></Korvo>");
  EXPECT_EQ(PrintCompact(ThrottleDocument(false, 1700000000)),
            "<?xml ?><Korvo><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"1700000000\" />"
            "</Korvo>");
  // 4102444800 is above INT32_MAX (2147483647). It prints whole only because Time goes through a
  // long long string rather than a 32-bit attribute.
  EXPECT_EQ(PrintCompact(ThrottleDocument(true, 4102444800)),
            "<?xml ?><Korvo><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"4102444800\" />"
            "</Korvo>");
}

TEST(Documents, ModuleStatusListsTheCoreThenEveryPluginInOrder) {
  // With no plug-ins, the only Plugin element is the core's own.
  EXPECT_EQ(PrintCompact(ModuleStatusDocument("server", {})),
            "<?xml ?><Korvo Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"4.11.8.32040\" "
            "ID=\"-2147483648\"><Plugin Filename=\"server\" Opened=\"1\" OpenCode=\"0\" "
            "ID=\"-2147483648\" /></Module></Modules></Korvo>");
  // These entries exercise the signed 32-bit printing. b.so's id 0xF0000000 reads -268435456.
  // c.so's loadTime 0x100000005 keeps its low bits and reads 5. Negative openCode and openTime
  // print with their sign.
  std::vector<ModuleEntry> plugins = {
      {"a.so", 0, 12, 3, 0x10000},
      {"b.so", 5, 0, 0, 0xF0000000},
      {"c.so", -3, 0x100000005LL, -2, 7},
  };
  EXPECT_EQ(PrintCompact(ModuleStatusDocument("server", plugins)),
            "<?xml ?><Korvo Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"4.11.8.32040\" "
            "ID=\"-2147483648\"><Plugin Filename=\"server\" Opened=\"1\" OpenCode=\"0\" "
            "ID=\"-2147483648\" />"
            "<Plugin Filename=\"a.so\" Opened=\"1\" OpenCode=\"0\" LoadTime=\"12\" OpenTime=\"3\" "
            "ID=\"65536\" />"
            "<Plugin Filename=\"b.so\" Opened=\"1\" OpenCode=\"5\" LoadTime=\"0\" OpenTime=\"0\" "
            "ID=\"-268435456\" />"
            "<Plugin Filename=\"c.so\" Opened=\"1\" OpenCode=\"-3\" LoadTime=\"5\" OpenTime=\"-2\" "
            "ID=\"7\" /></Module></Modules></Korvo>");
}

// SaveFile indents: each element goes on its own line and the child gets four spaces.
TEST(Documents, FilePrintingIsTheFourLineForm) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  SettingsDocument(true).SaveFile(file);
  rewind(file);
  // The zeroed buffer and the read capped one byte short leave room for a NUL. The compared text
  // is bounded by n.
  char buffer[256] = {};
  size_t n = fread(buffer, 1, sizeof buffer - 1, file);
  fclose(file);
  EXPECT_EQ(std::string(buffer, n),
            "<?xml ?>\n<Korvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
            "</Korvo>\n");
}

}  // namespace
