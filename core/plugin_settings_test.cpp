#include "core/plugin_settings.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

struct ParseCase {
  std::string text;
  PluginSettings settings;      // expected when there is no fault
  std::vector<int> faultLines;  // expected fault lines, in order
};

TEST(PluginSettingsTest, ParsesEntriesAndFindsEveryFault) {
  const ParseCase cases[] = {
      {"", {}, {}},
      {"# only a comment\n\n   \n", {}, {}},
      {"name = printer\n", {{"name", "printer"}}, {}},
      // Blanks around key and value go; '#' and '=' inside the value stay; no final newline.
      {"\t a.b-c_1 =  x # y = z \r\nempty =", {{"a.b-c_1", "x # y = z"}, {"empty", ""}}, {}},
      {"  # indented comment\nk=v", {{"k", "v"}}, {}},
      // Faults: no '=', empty key, bad key character, repeated key, NUL byte; all reported, and
      // the good lines are not used.
      {"good = 1\nno equals sign\n = 1\nsp ace = 1\ngood = 2\nn\0ul = 1\n"s, {}, {2, 3, 4, 5, 6}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    PluginSettings settings{{"stale", "entry"}};
    std::vector<SettingsFault> faults = ParsePluginSettings(c.text, settings);
    std::vector<int> lines;
    for (const SettingsFault& fault : faults) {
      lines.push_back(fault.line);
      EXPECT_FALSE(fault.reason.empty());
    }
    EXPECT_EQ(lines, c.faultLines);
    EXPECT_EQ(settings, c.settings);
  }
}

TEST(PluginSettingsTest, PathBesideThePlugin) {
  EXPECT_EQ(PluginSettingsPath("/opt/svc/plugins/printer.so"), "/opt/svc/plugins/printer.conf");
  EXPECT_EQ(PluginSettingsPath("plugins/a.so.so"), "plugins/a.so.conf");
  EXPECT_EQ(PluginSettingsPath("odd"), "odd.conf");
}

}  // namespace
