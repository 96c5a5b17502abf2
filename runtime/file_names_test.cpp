#include "runtime/file_names.h"

#include <gtest/gtest.h>

namespace {

// Whatever bytes a name holds come back unchanged, and names that are UTF-8 read as their text.
TEST(FileNames, BytesSurviveTheTripThroughText) {
  // The last but one spells in UTF-8 a character of the range that stands for single bytes.
  const std::string names[] = {"plain.so",
                               "/opt/svc-\xC3\xA9/core.xml",
                               "\xFF.so",
                               "a\x80\xC3(b.so",
                               "\xF0\x9F\x98\x80.so",
                               "\xF4\x80\x83\xBF.so",
                               ""};
  for (const std::string& name : names) {
    wxString text = FileNameFromBytes(name);
    EXPECT_EQ(FileNameBytes(text), name);
    EXPECT_EQ(std::string(text.mb_str(FileNameConv())), name);
  }
  EXPECT_EQ(FileNameFromBytes("svc-\xC3\xA9"), wxString::FromUTF8("svc-\xC3\xA9"));
}

TEST(FileNames, FileFunctionsUseTheExactConversion) {
  UseExactFileNames();
  EXPECT_EQ(std::string(FileNameFromBytes("\xFF-\xC3\xA9.so").fn_str()), "\xFF-\xC3\xA9.so");
}

}  // namespace
