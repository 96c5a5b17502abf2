#include "core/plugin_settings.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

struct ParseCase {
  std::string text;
  PluginSettings settings;      // expected when there is no fault
  std::vector<int> faultLines;  // expected fault lines, in order
};

TEST(PluginSettings, ParsesEntriesAndFindsEveryFault) {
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

TEST(PluginSettings, PathBesideThePlugin) {
  EXPECT_EQ(PluginSettingsPath("/opt/svc/plugins/printer.so"), "/opt/svc/plugins/printer.conf");
  EXPECT_EQ(PluginSettingsPath("plugins/a.so.so"), "plugins/a.so.conf");
  EXPECT_EQ(PluginSettingsPath("odd"), "odd.conf");
}

// The names and values that mark a secret, and how a value is shown: a secret never, a URL
// without anything between "://" and its last '@', whatever the password holds.
TEST(PluginSettings, SecretsAreShownHidden) {
  struct Case {
    const char* key;
    const char* value;
    const char* shown;
  } cases[] = {
      {"token", "abc", "<hidden>"},
      {"nats.Token", "abc", "<hidden>"},
      {"db_password", "abc", "<hidden>"},
      {"passwd", "abc", "<hidden>"},
      {"client-secret", "abc", "<hidden>"},
      {"credentials", "/etc/x.creds", "<hidden>"},
      {"creds", "/etc/x.creds", "<hidden>"},
      {"api_key", "abc", "<hidden>"},
      {"tls.key", "/etc/key.pem", "<hidden>"},
      {"key", "abc", "<hidden>"},
      {"apikey", "abc", "<hidden>"},
      {"pass", "abc", "<hidden>"},
      {"db.pwd", "abc", "<hidden>"},
      {"jwt", "eyJhbGciOi", "<hidden>"},
      {"nkey.seed", "SUAM", "<hidden>"},
      {"private_key_pem", "/etc/k.pem", "<hidden>"},
      {"auth", "Bearer abc", "<hidden>"},
      {"header", "Bearer abc", "<hidden>"},
      {"cert", "-----BEGIN PRIVATE KEY-----", "<hidden>"},
      {"monkey", "abc", "abc"},
      {"bypass", "1", "1"},
      {"tokens.max", "3", "3"},
      {"servers", "nats://alice:pw@h:1, tls://t0k@h:2, nats://h:3",
       "nats://<hidden>@h:1, tls://<hidden>@h:2, nats://h:3"},
      {"url", "http://h/path@x", "http://<hidden>@x"},
      {"url", "http://h/path", "http://h/path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrintableSettingValue(c.key, c.value), c.shown) << c.key;
  }
  for (const char* password : {"a/b", "a?b", "a#b", "a@b", "a:b", "+/a=", "a,b c"}) {
    std::string url = std::string("nats://alice:") + password + "@h:4222";
    EXPECT_EQ(PrintableSettingValue("servers", url), "nats://<hidden>@h:4222") << url;
    EXPECT_EQ(PrintableSettingValue("servers", url + ",nats://h:2"),
              "nats://<hidden>@h:4222,nats://h:2")
        << url;
  }
}

// Keys judged against a declaration: exact keys, '*' for one part of a dotted name, '!' marking a
// secret (not part of the key), and the nearest declared key suggested only when it is near.
TEST(PluginSettings, UndeclaredKeysAreNamedWithTheNearestDeclaredOne) {
  const char* declared = "  rate mode\tin.*.subject\n!token out.mask* ";
  struct Case {
    const char* key;
    const char* said;  // null: declared
  } cases[] = {
      {"rate", nullptr},
      {"mode", nullptr},
      {"token", nullptr},
      {"in.1.subject", nullptr},
      {"in.main_2.subject", nullptr},
      {"out.mask3", nullptr},
      {"rte", "unknown setting \"rte\" (did you mean \"rate\"?)"},
      {"!token", "unknown setting \"!token\" (did you mean \"token\"?)"},
      {"in..subject", "unknown setting \"in..subject\" (did you mean \"in.*.subject\"?)"},
      {"in.1.2.subject", "unknown setting \"in.1.2.subject\" (did you mean \"in.*.subject\"?)"},
      {"out.mask", "unknown setting \"out.mask\" (did you mean \"out.mask*\"?)"},
      {"completely.different", "unknown setting \"completely.different\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> said = UndeclaredSettings(declared, {{c.key, "1"}});
    if (c.said == nullptr) {
      EXPECT_TRUE(said.empty()) << c.key << ": " << (said.empty() ? "" : said[0]);
    } else {
      ASSERT_EQ(said.size(), 1u) << c.key;
      EXPECT_EQ(said[0], c.said);
    }
  }
  EXPECT_TRUE(UndeclaredSettings(declared, {}).empty());
  EXPECT_EQ(UndeclaredSettings("", {{"a", "1"}}).size(), 1u) << "an empty list declares nothing";
}

}  // namespace
