#include "plugins/nats-bridge/setting_names.h"

#include <gtest/gtest.h>

#include <tiloserver/tilo_settings_keys.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "plugins/nats-bridge/url_mask.h"

namespace natsbridge {
namespace {

std::vector<std::string> ParseStrictly(const std::map<std::string, std::string>& values) {
  std::vector<std::string> keys;
  for (const auto& entry : values)
    keys.push_back(entry.first);
  Settings settings;
  std::vector<std::string> errors;
  bool ok = ParseSettingsStrictly(
      [&values](const char* key) -> const char* {
        auto it = values.find(key);
        return it == values.end() ? nullptr : it->second.c_str();
      },
      keys, "box", &settings, &errors);
  EXPECT_EQ(ok, errors.empty());
  return errors;
}

// Every key of the file must be one the bridge reads; a typo names the key it resembles.
TEST(BridgeSettingNames, UnknownKeysFailWithTheNearestKnownOne) {
  const std::string servers = "nats://127.0.0.1:4222";
  struct Case {
    std::map<std::string, std::string> values;
    std::vector<std::string> errors;
  } cases[] = {
      {{{"servers", servers},
        {"out.jetstream", "tilo.>"},
        {"in.2.subject", "a.b"},
        {"in.2.guarantee", "jetstream"},
        {"request.mask8", "1"}},
       {}},
      {{{"servers", servers}, {"out.jetstraem", "tilo.>"}},
       {"unknown setting \"out.jetstraem\" (did you mean \"out.jetstream\"?)"}},
      {{{"servers", servers}, {"in.1.subject", "a.b"}, {"in.1.guarante", "jetstream"}},
       {"unknown setting \"in.1.guarante\" (did you mean \"in.1.guarantee\"?)"}},
      {{{"servers", servers}, {"in.3.guarantee", "jetstream"}},
       {"setting \"in.3.guarantee\" without \"in.3.subject\""}},
      {{{"servers", servers}, {"completely.different", "1"}},
       {"unknown setting \"completely.different\""}},
      // Unknown keys first, then the first malformed value.
      {{{"servers", servers}, {"tokn", "x"}, {"tls.ca", "/ca.pem"}},
       {"unknown setting \"tokn\" (did you mean \"token\"?)",
        "setting \"tls.ca\": a CA file needs tls = on"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStrictly(c.values), c.errors) << c.values.rbegin()->first;
  }
}

// The sample installed with the package names only keys the bridge knows: each commented-out
// `#key = value` line, once uncommented, must not fail the load as unknown.
TEST(BridgeSettingNames, TheSampleFileNamesOnlyKnownKeys) {
  std::ifstream sample(std::string(TILO_SOURCE_DIR) + "/packaging/nats-bridge.conf");
  ASSERT_TRUE(sample.good());
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(sample, line);) {
    size_t equals = line.find(" = ");
    if (line.size() > 1 && line[0] == '#' && line[1] != ' ' && equals != std::string::npos) {
      values[line.substr(1, equals - 1)] = line.substr(equals + 3);
    }
  }
  EXPECT_GT(values.size(), 20u);
  for (const std::string& error : ParseStrictly(values)) {
    EXPECT_EQ(error.find("unknown setting"), std::string::npos) << error;
  }
}

// What the bridge declares to the service is what it reads: every key ParseSettings asks for
// (with every input group given a subject, so that their other keys are asked too) is declared,
// and every declared key is asked for.
TEST(BridgeSettingNames, TheDeclaredKeysAreThoseTheBridgeReads) {
  std::map<std::string, std::string> values;
  for (int i = 1; i <= 16; ++i) {
    values["in." + std::to_string(i) + ".subject"] = "x.y";
  }
  std::set<std::string> asked;
  Settings settings;
  std::string error;
  ParseSettings(
      [&](const char* key) -> const char* {
        asked.insert(key);
        auto it = values.find(key);
        return it == values.end() ? nullptr : it->second.c_str();
      },
      "box", &settings, &error);
  for (const std::string& key : asked) {
    EXPECT_TRUE(tilo_settings_key_declared(tilo_plugin_settings_keys, key.c_str(), nullptr))
        << key << " is read but not declared";
  }
  std::istringstream declared(tilo_plugin_settings_keys);
  for (std::string key; declared >> key;) {
    key = key[0] == '!' ? key.substr(1) : key;
    bool seen = false;
    for (const std::string& one : asked) {
      seen = seen || tilo_settings_key_declared(key.c_str(), one.c_str(), nullptr);
    }
    EXPECT_TRUE(seen) << key << " is declared but never read";
  }
  int secret = 0;
  EXPECT_TRUE(tilo_settings_key_declared(tilo_plugin_settings_keys, "token", &secret));
  EXPECT_EQ(secret, 1);
}

TEST(BridgeSettingNames, UrlUserInformationIsMasked) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"nats://alice:PASSWORD@host:4222", "nats://<hidden>@host:4222"},
      {"nats://TOKEN@host:4222", "nats://<hidden>@host:4222"},
      {"nats://alice:p@ss@host:4222", "nats://<hidden>@host:4222"},
      {"nats://alice:a/b?c#d:e@host:4222", "nats://<hidden>@host:4222"},
      {"alice:pw@host:4222", "<hidden>@host:4222"},
      {"nats://host:4222", "nats://host:4222"},
      {"tls://[::1]:4222", "tls://[::1]:4222"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskUrl(c.url), c.shown) << c.url;
  }
  EXPECT_EQ(MaskUrls({"nats://a:b@h:1", "nats://h:2"}), "nats://<hidden>@h:1, nats://h:2");
}

}  // namespace
}  // namespace natsbridge
