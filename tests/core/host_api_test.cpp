// The host functions as plug-ins see them inside the Core: log lines tagged and in the service's
// log (from Load to Unload, from the plug-in's own thread too), settings read before Load, and
// the SDK version check. A settings file that cannot be used: host_api_settings_test.cpp.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/host_services.h"
#include "tests/support/plugin_host.h"
#include "tiloserver/tilo_plugin.h"

namespace {

bool AnyContains(const std::vector<std::string>& messages, const std::string& part) {
  for (const std::string& message : messages) {
    if (message.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string Dump(const std::vector<std::string>& messages) {
  std::string text;
  for (const std::string& message : messages) {
    text += message + "\n";
  }
  return text;
}

TEST(HostApi, LinesAreTaggedAndSettingsReachLoad) {
  PluginHost host;
  host.Add("logger.so", "", "host_user");
  const std::string settings = host.PluginDir() + "/logger.conf";
  std::ofstream(settings)
      << "# greeting for the test\n\n  greeting =  hello  world  \nid=0x31001\n";
  host.Start();
  host.Stop();  // Unload joins the plug-in's thread: its line has been logged by then
  std::vector<std::string> messages = host.Messages();
  for (const std::string& expected : std::vector<std::string>{
           "message: plugin logger.so was built with SDK 1.2",
           "message: plugin logger.so ID ?: load: greeting=hello  world path=" + settings,
           "error: plugin logger.so 0x00031001: open: 100% sure",
           "message: plugin logger.so 0x00031001: unload",
       }) {
    EXPECT_TRUE(host.Logged(expected)) << expected << "\n" << Dump(messages);
  }
  // From the plug-in's own thread, whether or not Load had returned by then; one line.
  EXPECT_TRUE(AnyContains(messages, ": from its own thread still the same line")) << Dump(messages);
  EXPECT_FALSE(AnyContains(messages, "still the same line ")) << "trailing newline kept";
  // Debug lines need --verbose, as the service's own.
  EXPECT_FALSE(AnyContains(messages, "debug detail")) << Dump(messages);
}

// A plug-in built for a newer major SDK is refused before its Load; one without the version
// symbol loads as it always did.
TEST(HostApi, NewerMajorSdkIsRefusedAndAMissingVersionLoads) {
  PluginHost host;
  host.Add("newer.so", "", "host_user_newer_sdk");
  host.Add("older.so", "", "host_user_no_sdk_version");
  host.Add("probe.so", "id 0x40");
  host.Start();
  std::vector<std::string> messages = host.Messages();
  EXPECT_TRUE(
      host.Logged("error: plugin newer.so was built for SDK 2.0, newer than this "
                  "service's SDK 1.2; not loaded"))
      << Dump(messages);
  EXPECT_FALSE(AnyContains(messages, "plugin newer.so ID ?: load")) << "Load was called";
  EXPECT_FALSE(host.IsLoaded("newer.so"));
  EXPECT_TRUE(host.Logged("message: plugin older.so has no SDK version (built before SDK 1.2)"))
      << Dump(messages);
  EXPECT_TRUE(host.IsLoaded("older.so"));
  EXPECT_TRUE(host.Logged("message: plugin probe.so was built with SDK 1.2")) << Dump(messages);
  EXPECT_EQ(host.log().Lines("probe.so", "open").size(), 1u) << host.log().Dump();
  host.Stop();
}

// Code that is not a loaded plug-in's (here the test itself) gets no settings and untagged lines.
TEST(HostApi, CallsFromOutsideAnyPluginFindNothing) {
  PluginHost host;
  host.Start();
  EXPECT_EQ(tilo_config("greeting"), nullptr);
  EXPECT_EQ(tilo_config_path(), nullptr);
  tilo_log(TILO_LOG_WARNING, "%s", "stray");
  EXPECT_TRUE(host.Logged("warning: tilo_log outside any loaded plug-in: stray"))
      << Dump(host.Messages());
  host.Stop();
}

// The lines tilo_log hands to its sink while a test captures them.
std::mutex g_sinkMutex;
std::vector<std::string> g_sunk;

void Sink(unsigned long, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sunk.push_back(text);
}

// Whether `text` is well-formed UTF-8 (no stray continuation byte, no character cut short).
bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// A text longer than a line may be is cut before the character that would cross the limit,
// never inside it; the cut text ends in "...".
TEST(HostApi, LongLineIsCutAtACharacterBoundary) {
  const std::string prefix = "tilo_log outside any loaded plug-in: ";
  const size_t kLimit = 4000;  // the longest text of one line
  struct Case {
    size_t asciiBefore;     // plain bytes before the character
    std::string character;  // then this, then plain bytes up to twice the limit
    size_t kept;            // bytes of the text the line keeps
  } cases[] = {
      {kLimit - 1, "\xC3\xA9", kLimit - 1},          // 2 bytes across the limit
      {kLimit - 1, "\xE2\x82\xAC", kLimit - 1},      // 3 bytes, 1 + 2
      {kLimit - 2, "\xE2\x82\xAC", kLimit - 2},      // 3 bytes, 2 + 1
      {kLimit - 3, "\xF0\x9F\x98\x80", kLimit - 3},  // 4 bytes, 3 + 1
      {kLimit - 1, "\xF0\x9F\x98\x80", kLimit - 1},  // 4 bytes, 1 + 3
      {kLimit - 2, "\xC3\xA9", kLimit},              // ends right at the limit
      {kLimit - 4, "\xF0\x9F\x98\x80", kLimit},      // ends right at the limit
      {kLimit, "\xC3\xA9", kLimit},                  // begins right at the limit
  };
  SetHostLogSink(Sink);
  for (const Case& c : cases) {
    std::string text = std::string(c.asciiBefore, 'a') + c.character;
    text += std::string(2 * kLimit - text.size(), 'b');
    {
      std::lock_guard<std::mutex> lock(g_sinkMutex);
      g_sunk.clear();
    }
    tilo_log(TILO_LOG_INFO, "%s", text.c_str());
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    ASSERT_EQ(g_sunk.size(), 1u);
    const std::string& line = g_sunk[0];
    EXPECT_TRUE(IsUtf8(line)) << c.asciiBefore << " + " << c.character.size();
    EXPECT_EQ(line, prefix + text.substr(0, c.kept) + "...")
        << c.asciiBefore << " + " << c.character.size();
  }
  SetHostLogSink(nullptr);
}

}  // namespace
