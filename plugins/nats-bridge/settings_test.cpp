#include "plugins/nats-bridge/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace natsbridge {
namespace {

struct Parsed {
  bool ok;
  Settings settings;
  std::string error;
};

Parsed Parse(const std::map<std::string, std::string>& values) {
  Parsed parsed;
  parsed.ok = ParseSettings(
      [&values](const char* key) -> const char* {
        auto it = values.find(key);
        return it == values.end() ? nullptr : it->second.c_str();
      },
      "box", &parsed.settings, &parsed.error);
  return parsed;
}

TEST(BridgeSettings, DefaultsAndAFullFile) {
  Parsed empty = Parse({});
  EXPECT_FALSE(empty.ok);
  EXPECT_NE(empty.error.find("\"servers\": missing"), std::string::npos) << empty.error;

  Parsed least = Parse({{"servers", "nats://127.0.0.1:4222"}});
  ASSERT_TRUE(least.ok) << least.error;
  EXPECT_EQ(least.settings.host, "box");
  EXPECT_EQ(least.settings.servers, std::vector<std::string>{"nats://127.0.0.1:4222"});
  EXPECT_EQ(least.settings.jetStreamStream, "tilo-box");
  EXPECT_TRUE(least.settings.in.empty());

  Parsed full = Parse({{"id", "0x1234"},
                       {"host", "cam-1"},
                       {"servers", "nats://a:4222, nats://b:4222"},
                       {"out.mask0", "0xff"},
                       {"out.mask8", "7"},
                       {"out.jetstream", "tilo.cam-1.00000001.*, tilo.x.>"},
                       {"in.1.subject", "tilo.*.>"},
                       {"in.3.subject", "tilo.a.b"},
                       {"in.3.guarantee", "jetstream"},
                       {"tls", "on"},
                       {"tls.ca", "/etc/ca.pem"},
                       {"buffer.bytes", "1048576"},
                       {"jetstream.discard", "new"},
                       {"jetstream.max_age", "0"}});
  ASSERT_TRUE(full.ok) << full.error;
  const Settings& s = full.settings;
  EXPECT_EQ(s.pluginId, 0x1234u);
  EXPECT_EQ(s.servers, (std::vector<std::string>{"nats://a:4222", "nats://b:4222"}));
  EXPECT_EQ(s.outMask[0], 0xffu);
  EXPECT_EQ(s.outMask[8], 7u);
  EXPECT_EQ(s.jetStreamSubjects.size(), 2u);
  ASSERT_EQ(s.in.size(), 2u);
  EXPECT_EQ(s.in[0].guarantee, Guarantee::kCore);
  EXPECT_EQ(s.in[1].guarantee, Guarantee::kJetStream);
  EXPECT_EQ(s.in[1].durable, "tilo-cam-1-in3");
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.bufferBytes, 1048576u);
  EXPECT_TRUE(s.jetStreamDiscardNew);
  EXPECT_EQ(s.jetStreamMaxAgeSeconds, 0);
  EXPECT_EQ(least.settings.jetStreamMaxBytes, int64_t{1} << 30);
}

// Every malformed value fails with the key's name, and a secret never appears in the reason.
TEST(BridgeSettings, MalformedValuesNameTheirKey) {
  const std::map<std::string, std::string> cases[] = {
      {{"id", "0"}},
      {{"id", "0x80000000"}},
      {{"id", "12abc"}},
      {{"id", "-1"}},
      {{"out.mask3", "0x100000000"}},
      {{"host", "Big.Host"}},
      {{"servers", " , "}, {"id", "1"}},
      {{"token", "s3cret"}, {"credentials", "/etc/c.creds"}},
      {{"tls", "maybe"}},
      {{"tls.ca", "/etc/ca.pem"}},
      {{"out.subject", "tilo..{type}"}},
      {{"out.subject", "Tilo.{type}"}},
      {{"out.jetstream", "tilo.>.x"}},
      {{"in.2.subject", "tilo. a"}},
      {{"in.1.subject", "tilo.>"}, {"in.1.guarantee", "exactly-once"}},
      {{"buffer.bytes", "10"}},
      {{"request.collect_ms", "5000"}},
      {{"jetstream.discard", "oldest"}},
      {{"jetstream.max_bytes", "1000"}},
      {{"stop.timeout_ms", "0"}},
  };
  for (auto values : cases) {
    values.emplace("servers", "nats://127.0.0.1:4222");
    Parsed parsed = Parse(values);
    std::string what = values.begin()->first + "=" + values.begin()->second;
    EXPECT_FALSE(parsed.ok) << what;
    EXPECT_NE(parsed.error.find("setting \""), std::string::npos) << parsed.error;
    EXPECT_EQ(parsed.error.find("s3cret"), std::string::npos) << parsed.error;
  }
}

TEST(BridgeSettings, SubjectsMatchingAndExpansion) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  } cases[] = {
      {"tilo.a.b", "tilo.a.b", true}, {"tilo.*.b", "tilo.x.b", true},
      {"tilo.*", "tilo.a.b", false},  {"tilo.>", "tilo.a.b", true},
      {"tilo.>", "tilo", false},      {"tilo.a", "tilo.ab", false},
      {"tilo.a.b", "tilo.a", false},  {">", "x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SubjectMatches(c.pattern, c.subject), c.matches) << c.pattern << " " << c.subject;
  }
  EXPECT_EQ(ExpandSubject("tilo.{host}.{type}.{class}", "cam", 0x2, 0x01000002u),
            "tilo.cam.00000002.01000002");
  EXPECT_EQ(HostToken("Cam.Host_1"), "cam-host_1");
}

}  // namespace
}  // namespace natsbridge
