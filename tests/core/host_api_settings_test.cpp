// A plug-in's settings file that cannot be used (malformed, writable by anyone, not a regular
// file) is reported and ignored as a whole; the plug-in loads without settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/plugin_host.h"

namespace {

namespace fs = std::filesystem;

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
    EXPECT_TRUE(host.Logged(expected)) << expected << "\n" << ::testing::PrintToString(messages);
  }
  EXPECT_TRUE(host.Logged("message: plugin logger.so ID ?: load: greeting=(none) path=" + path))
      << ::testing::PrintToString(messages);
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

}  // namespace
