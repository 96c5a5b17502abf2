// The host functions as plug-ins see them inside the Core: log lines tagged and in the service's
// log (from Load to Unload, from the plug-in's own thread too), settings read before Load, a
// settings file that cannot be used, and the SDK version check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/plugin_host.h"
#include "tiloserver/tilo_plugin.h"

namespace {

namespace fs = std::filesystem;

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

struct UnusableSettings {
  const char* name;
  // Makes the settings file at the path.
  void (*make)(const std::string& path);
  // The error lines expected, "{}" standing for the file's path.
  std::vector<std::string> errors;
};

void PrintTo(const UnusableSettings& c, std::ostream* out) {
  *out << c.name;
}

class HostApiSettings : public ::testing::TestWithParam<UnusableSettings> {};

// A settings file that cannot be used is reported and ignored as a whole; the plug-in loads.
TEST_P(HostApiSettings, UnusableFileIsReportedAndThePluginLoadsWithoutIt) {
  PluginHost host;
  host.Add("logger.so", "", "host_user");
  const std::string path = host.PluginDir() + "/logger.conf";
  GetParam().make(path);
  host.Start();
  std::vector<std::string> messages = host.Messages();
  for (std::string expected : GetParam().errors) {
    if (size_t at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, path);
    }
    EXPECT_TRUE(host.Logged(expected)) << expected << "\n" << Dump(messages);
  }
  EXPECT_TRUE(host.Logged("message: plugin logger.so ID ?: load: greeting=(none) path=" + path))
      << Dump(messages);
  EXPECT_TRUE(host.IsLoaded("logger.so"));
  host.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostApiSettings,
    ::testing::Values(
        UnusableSettings{"Malformed",
                         [](const std::string& path) {
                           std::ofstream(path) << "greeting = hi\nbroken line\n=x\ngreeting = 2\n";
                         },
                         {"error: settings file {} line 2: not 'key = value'",
                          "error: settings file {} line 3: a key must be one or more of A-Z a-z "
                          "0-9 _ . -",
                          "error: settings file {} line 4: key 'greeting' given before",
                          "error: settings file {} is malformed; plugin logger.so loads without "
                          "settings"}},
        UnusableSettings{"WritableByAnyone",
                         [](const std::string& path) {
                           std::ofstream(path) << "greeting = hi\n";
                           fs::permissions(path, fs::perms(0666));
                         },
                         {"error: plugin settings file {} is writable by anyone; not used",
                          "error: plugin logger.so loads without settings"}},
        UnusableSettings{"NotARegularFile",
                         [](const std::string& path) { fs::create_directory(path); },
                         {"error: plugin settings file {} is not a regular file; not used",
                          "error: plugin logger.so loads without settings"}}),
    [](const ::testing::TestParamInfo<UnusableSettings>& info) { return info.param.name; });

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

}  // namespace
