// The plug-in check tool run as a user would run it, against good plug-ins (the examples, the
// configurable probe) and against plug-ins broken on purpose: its report and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/plugins/post_table.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::seconds;

struct CheckCase {
  const char* name;
  const char* binary;  // in the test plug-in directory, or "example:<name>"
  const char* config;  // probe configuration; nullptr for a plain copy
  unsigned mode;       // file mode of the copy
  std::vector<std::string> options;
  int status;
  std::vector<std::string> expected;  // each must appear in standard output or error
};

// Copies the plug-in of `c` into `dir` as plugin.so and returns its path.
std::string InstallCase(const TempDir& dir, const CheckCase& c) {
  std::string path = dir.Path("plugin.so");
  std::string binary = c.binary;
  if (binary.rfind("example:", 0) == 0) {
    std::filesystem::copy_file(
        std::string(TILO_EXAMPLE_PLUGIN_DIR) + "/" + binary.substr(8) + ".so", path);
  } else if (c.config != nullptr) {
    InstallTestPlugin(dir.path(), "plugin.so", c.config, binary);
  } else {
    std::filesystem::copy_file(std::string(TILO_TEST_PLUGIN_DIR) + "/" + binary + ".so", path);
  }
  std::filesystem::permissions(path, std::filesystem::perms(c.mode));
  return path;
}

const CheckCase kCases[] = {
    {"Printer",
     "example:printer",
     nullptr,
     0755,
     {},
     0,
     {"ID        0x00010002 (65538)\n", "mask 8    selector 0x400  0xFFFFFFFF\n",
      "flags     loadIoctl 0, acceptsRead 0, acceptsWrite 1\n",
      "not exported: Open Close Read Unload Seek\n", "[printer] module status: core ",
      "<Plugin Filename=\"plugin.so\"", "Throttling=\"1\"",
      "event     Write from 0x00000001 type 0x002 class 0x00000000",
      "[printer] event from 0x00000001 type 0x002", "PASSED"}},
    {"Ticker", "example:ticker", nullptr, 0755, {}, 0, {"open      returned 0", "PASSED"}},
    // Posts from inside Write, keeps what it is given and releases it in Close; a Read that
    // accepts the initial call; the load-time IOCTL on its own thread.
    {"ProbePostsKeepsAndReleases",
     "probe",
     "id 0x123 mask1 0xFFFFFFFF acceptsWrite 1 acceptsRead 1 loadIoctl 1 bounceType 2 "
     "bounceClass 5 writeKeep 1 ioctlKeep 1",
     0755,
     {"--payload-text", "hello"},
     0,
     {"ID        0x00000123 (291)\n", "flags     loadIoctl 1, acceptsRead 1, acceptsWrite 1\n",
      "IOCTL code 1 returned 0", "initial Read returned 0", "Write returned 0, keep 1",
      "(5 bytes): hello",
      "post      from 0x00000123 key 0 type 0x002 class 0x00000005 (6 bytes) \"bounce\" -> 0 done",
      "release: hold given up", "PASSED"}},
    // A thread of the plug-in's own that goes on posting after Close is refused (it posts at
    // least once more after Unload has begun; whether it posts before Close is up to timing).
    {"ProbePostingAfterClose",
     "probe",
     "id 0x124 poster 1",
     0755,
     {},
     0,
     {"\"spam\" -> 1 refused: after Close"}},
    {"TestEventNoMaskAdmits",
     "probe",
     "id 0x125 acceptsWrite 1 mask1 1",
     0755,
     {"--class", "0x2"},
     0,
     {"not delivered: no mask selected by type 0x002 admits class 0x00000002", "PASSED"}},
    {"TestEventToOthersGoesThroughIoctl",
     "probe",
     "id 0x126",
     0755,
     {"--type", "0x102"},
     0,
     {"event     IOCTL code 2 (", "PASSED"}},
    {"NotAPlugin", "not_a_plugin", nullptr, 0755, {}, 1, {"exports no \"Load\" entry"}},
    {"LoadError",
     "broken_load_error",
     nullptr,
     0755,
     {},
     1,
     {"plugin plugin.so load returned 0 error 7", "NOT LOADED: Load returned 0 with loadError 7"}},
    {"WorldWritable", "probe", "id 0x127", 0757, {}, 1, {"is writable by anyone; not loaded"}},
    // The core refuses both IDs, so the tool fails them.
    {"ReservedIdZero",
     "probe",
     "id 0",
     0755,
     {},
     1,
     {"plugin plugin.so ID 0x00000000 is reserved (no sender: it marks requests); not loaded",
      "NOT LOADED: ID 0x00000000 is reserved"}},
    {"ReservedCoreId",
     "probe",
     "id 0x80000000",
     0755,
     {},
     1,
     {"plugin plugin.so ID 0x80000000 is reserved (the core's own); not loaded",
      "NOT LOADED: ID 0x80000000 is reserved"}},
    {"CrashInOpen",
     "broken_crash_open",
     nullptr,
     0755,
     {},
     2,
     {"CRASHED   signal 11 (Segmentation fault) during Open"}},
    {"HangInOpen",
     "broken_hang_open",
     nullptr,
     0755,
     {"--timeout", "0.5"},
     3,
     {"HUNG      no return within 0.5 s during Open"}},
    // The plug-in's parent is not the process that keeps the time: the tool still answers.
    {"StopsItsParentInOpen",
     "broken_stop_parent_open",
     nullptr,
     0755,
     {"--timeout", "5"},
     2,
     {"STOPPED   the plug-in's parent process was stopped (signal 19,", "during Open",
      "the plug-in was killed"}},
    {"BadOption", "probe", "id 0x128", 0755, {"--type", "0x200"}, 64, {"usage:"}},
    // Many test events: the first few in full, then one count of what the entry returned.
    {"ManyEvents",
     "probe",
     "id 0x129 acceptsWrite 1 mask1 0xFFFFFFFF",
     0755,
     {"--events", "50"},
     0,
     {"events    50 test events delivered; returned: 0 x 50\n", "PASSED"}},
    // A request goes only where the service would send it.
    {"RequestWithoutRead",
     "probe",
     "id 0x12A",
     0755,
     {"--request"},
     0,
     {"request   not delivered: acceptsRead is 0", "posted    nothing", "PASSED"}},
    {"NewerSdk",
     "host_user_newer_sdk",
     nullptr,
     0755,
     {},
     1,
     {"plugin plugin.so was built for SDK 2.0, newer than this service's SDK 1.2; not loaded",
      "NOT LOADED: built for a newer SDK"}},
    {"NoSdkVersion",
     "host_user_no_sdk_version",
     nullptr,
     0755,
     {},
     0,
     {"sdk       none: built before SDK 1.2", "PASSED"}},
};

// A plug-in that ends the process itself, with whatever status, fails as a crash does: the tool
// judges by how far the life got, not by the status the process exited with.
const CheckCase kExitCases[] = {
    {"ExitZeroInOpen",
     "broken_exit0_open",
     nullptr,
     0755,
     {},
     2,
     {"EXITED    the plug-in ended the process itself with status 0 during Open"}},
    {"ExitWithTheCrashStatusInOpen",
     "broken_exit2_open",
     nullptr,
     0755,
     {},
     2,
     {"EXITED    the plug-in ended the process itself with status 2 during Open"}},
    {"ExitWithTheHangStatusInOpen",
     "broken_exit3_open",
     nullptr,
     0755,
     {},
     2,
     {"EXITED    the plug-in ended the process itself with status 3 during Open"}},
};

// Test names in ctest's listing instead of the bytes of the case.
void PrintTo(const CheckCase& c, std::ostream* out) {
  *out << c.name;
}

class PluginCheckTool : public testing::TestWithParam<CheckCase> {};

TEST_P(PluginCheckTool, ReportsAndExitsAsExpected) {
  const CheckCase& c = GetParam();
  TempDir dir;
  std::string path = InstallCase(dir, c);
  std::vector<std::string> argv = {TILO_PLUGIN_CHECK_PATH};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back(path);
  ChildProcess tool(ChildOptions(TILO_PLUGIN_CHECK_PATH, argv));
  ASSERT_EQ(tool.Wait(seconds(30)), c.status) << tool.Stdout() << tool.Stderr();
  std::string output = tool.Stdout() + tool.Stderr();
  for (const std::string& text : c.expected) {
    EXPECT_NE(output.find(text), std::string::npos) << "missing: " << text << "\n" << output;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginCheckTool, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CheckCase>& info) {
                           return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(ExitInsteadOfReturn, PluginCheckTool, testing::ValuesIn(kExitCases),
                         [](const testing::TestParamInfo<CheckCase>& info) {
                           return std::string(info.param.name);
                         });

// A bare file name is the file in the current directory, as the guide's first command writes it,
// not a name for the dynamic loader's search path.
TEST(PluginCheckTool, BareFileNameIsTheFileInTheCurrentDirectory) {
  TempDir dir;
  std::filesystem::copy_file(std::string(TILO_EXAMPLE_PLUGIN_DIR) + "/printer.so",
                             dir.Path("hello.so"));
  ChildOptions options(TILO_PLUGIN_CHECK_PATH,
                       {TILO_PLUGIN_CHECK_PATH, "--events", "3", "hello.so"});
  options.cwd = dir.path();
  ChildProcess tool(options);
  ASSERT_EQ(tool.Wait(seconds(30)), 0) << tool.Stdout() << tool.Stderr();
  EXPECT_NE(tool.Stdout().find("PASSED"), std::string::npos) << tool.Stdout();
}

// The tool answers each post as the core does: the same table is posted to a running Core in
// tests/core/result_codes_test.cpp.
TEST(PluginCheckTool, AnswersThePostTableAsTheCoreDoes) {
  TempDir dir;
  std::string path = dir.Path("plugin.so");
  std::filesystem::copy_file(std::string(TILO_TEST_PLUGIN_DIR) + "/post_table.so", path);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  ChildProcess tool(ChildOptions(TILO_PLUGIN_CHECK_PATH, {TILO_PLUGIN_CHECK_PATH, path}));
  ASSERT_EQ(tool.Wait(seconds(30)), 0) << tool.Stdout() << tool.Stderr();
  std::vector<int> answers;
  std::istringstream lines(tool.Stdout());
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find("\" -> ");
    if (line.rfind("post ", 0) == 0 && arrow != std::string::npos) {
      answers.push_back(std::stoi(line.substr(arrow + 5)));
    }
  }
  ASSERT_EQ(answers.size(), POST_CASE_COUNT) << tool.Stdout();
  for (size_t i = 0; i < POST_CASE_COUNT; ++i) {
    EXPECT_EQ(answers[i], kPostCases[i].expected) << kPostCases[i].name << "\n" << tool.Stdout();
  }
}

// The request path: a Read with the key and the payload (the bytes of a file), its answers
// admitted, and the summary by kind and result code; answers from another thread are refused.
TEST(PluginCheckTool, RequestReadAnswersAndTheSummary) {
  TempDir dir;
  InstallTestPlugin(dir.path(), "plugin.so",
                    "id 0x130 acceptsRead 1 acceptsWrite 1 mask1 0xFFFFFFFF readAnswers 2 "
                    "answerType 2 answerClass 3 bounceType 2 bounceClass 5");
  const std::string payload = dir.Path("payload.bin");
  std::ofstream(payload, std::ios::binary) << std::string("ab\0c", 4);
  std::vector<std::string> argv = {
      TILO_PLUGIN_CHECK_PATH, "--request", "--key", "9", "--payload", payload,
      dir.Path("plugin.so")};
  ChildProcess tool(ChildOptions(TILO_PLUGIN_CHECK_PATH, argv));
  ASSERT_EQ(tool.Wait(seconds(30)), 0) << tool.Stdout() << tool.Stderr();
  for (const char* expected : {
           "event     Write from 0x00000001 type 0x002 class 0x00000000 (4 bytes): ab.c\n",
           "request   Read with key 9 (4 bytes) starts on its own thread: ab.c\n",
           "(8 bytes) \"answer-0\" -> 0 done: answer from the Read that serves the request",
           "(8 bytes) \"answer-1\" -> 0 done: answer from the Read that serves the request",
           "request   Read with key 9 returned 0\n",
           "posted    answer              ->  0 done             x 2\n",
           "posted    event               ->  0 done             x 1\n",
       }) {
    EXPECT_NE(tool.Stdout().find(expected), std::string::npos) << expected << "\n" << tool.Stdout();
  }
}

// A plug-in that logs and reads its settings: the settings as the service would hand them, its
// lines on standard error at every level (debug included), counted; open for a while first.
// (Values are printed when asked for.)
TEST(PluginCheckTool, HostSettingsLogLinesAndTimeOpen) {
  TempDir dir;
  const std::string path = dir.Path("plugin.so");
  std::filesystem::copy_file(std::string(TILO_TEST_PLUGIN_DIR) + "/host_user.so", path);
  std::ofstream(dir.Path("plugin.conf")) << "greeting = hi there\n";
  std::vector<std::string> argv = {TILO_PLUGIN_CHECK_PATH, "--show-values", "--duration", "0.3",
                                   path};
  ChildProcess tool(ChildOptions(TILO_PLUGIN_CHECK_PATH, argv));
  ASSERT_EQ(tool.Wait(seconds(30)), 0) << tool.Stdout() << tool.Stderr();
  for (const std::string& expected : std::vector<std::string>{
           "sdk       1.2 (this tool: 1.2)\n",
           "settings  1 from " + dir.Path("plugin.conf") + "\n",
           "setting   greeting = hi there\n",
           "open      for 0.3 s\n",
           "logged    1 error, 1 warning, 2 info, 1 debug\n",
           "metrics   none registered\n",
           "health    ok\n",
       }) {
    EXPECT_NE(tool.Stdout().find(expected), std::string::npos) << expected << "\n" << tool.Stdout();
  }
  for (const std::string& expected : std::vector<std::string>{
           "log info    plugin plugin.so ID ?: load: greeting=hi there path=" +
               dir.Path("plugin.conf") + "\n",
           "log debug   plugin plugin.so 0x00031000: open: debug detail\n",
           // Whether Load had returned by then is up to timing.
           "log warning plugin plugin.so ",
           ": from its own thread still the same line\n",
       }) {
    EXPECT_NE(tool.Stderr().find(expected), std::string::npos) << expected << "\n" << tool.Stderr();
  }
}

// The tool prints the settings' keys and hides their values unless asked; asked, it still
// masks secrets by the one rule: ten kinds of secret in one file (key names that mark one, an
// authorization header, URLs whose passwords hold '/', '?', '#', '@' or ':'), none printed
// either way. A file holding a secret that others may read is warned about.
TEST(PluginCheckTool, HostSecretsAreNeverPrinted) {
  TempDir dir;
  const std::string path = dir.Path("plugin.so");
  std::filesystem::copy_file(std::string(TILO_TEST_PLUGIN_DIR) + "/host_user.so", path);
  std::ofstream(dir.Path("plugin.conf"))
      << "greeting = hi\ntoken = tok-SECRET\ndb.Password = pw-SECRET\napi_key = key-SECRET\n"
         "credentials = /etc/creds-SECRET\napikey = SECRET\npass = SECRET\npwd = SECRET\n"
         "jwt = eyJ-SECRET\nseed = SUA-SECRET\nauth = Bearer SECRET\n"
         "private_key_pem = /etc/SECRET.pem\n"
         "servers = nats://alice:a/SECRET@h:1, nats://h:2\n"
         "url.question = nats://bob:b?SECRET@h:3\nurl.hash = nats://c:c#SECRET@h:4\n"
         "url.at = nats://d:d@SECRET@h:5\nurl.colon = nats://e:e:SECRET@h:6\n";
  std::filesystem::permissions(dir.Path("plugin.conf"), std::filesystem::perms(0644));
  struct Run {
    std::vector<std::string> switches;
    std::vector<std::string> shown;
  } runs[] = {
      {{},
       {"(values not shown: --show-values shows them, secrets masked)\n", "setting   greeting\n",
        "setting   token\n", "setting   servers\n", "setting   url.at\n"}},
      {{"--show-values"},
       {
           "setting   greeting = hi\n",
           "setting   token = <hidden>\n",
           "setting   db.Password = <hidden>\n",
           "setting   api_key = <hidden>\n",
           "setting   credentials = <hidden>\n",
           "setting   apikey = <hidden>\n",
           "setting   pass = <hidden>\n",
           "setting   pwd = <hidden>\n",
           "setting   jwt = <hidden>\n",
           "setting   seed = <hidden>\n",
           "setting   auth = <hidden>\n",
           "setting   private_key_pem = <hidden>\n",
           "setting   servers = nats://<hidden>@h:1, nats://h:2\n",
           "setting   url.question = nats://<hidden>@h:3\n",
           "setting   url.hash = nats://<hidden>@h:4\n",
           "setting   url.at = nats://<hidden>@h:5\n",
           "setting   url.colon = nats://<hidden>@h:6\n",
       }},
  };
  for (const Run& run : runs) {
    std::vector<std::string> argv = {TILO_PLUGIN_CHECK_PATH, "--duration", "0"};
    argv.insert(argv.end(), run.switches.begin(), run.switches.end());
    argv.push_back(path);
    ChildProcess tool(ChildOptions(TILO_PLUGIN_CHECK_PATH, argv));
    ASSERT_EQ(tool.Wait(seconds(30)), 0) << tool.Stdout() << tool.Stderr();
    for (const std::string& expected : run.shown) {
      EXPECT_NE(tool.Stdout().find(expected), std::string::npos) << expected << "\n"
                                                                 << tool.Stdout();
    }
    EXPECT_EQ(tool.Stdout().find("= hi") != std::string::npos, !run.switches.empty())
        << tool.Stdout();
    EXPECT_EQ((tool.Stdout() + tool.Stderr()).find("SECRET"), std::string::npos)
        << tool.Stdout() << tool.Stderr();
    EXPECT_NE(tool.Stderr().find("holds secrets (api_key, apikey, auth, credentials, "
                                 "db.Password, jwt, pass, private_key_pem, pwd, seed, token) and "
                                 "is readable by others than its owner (mode 0644)"),
              std::string::npos)
        << tool.Stderr();
  }
}

// The command line alone, before any plug-in is touched: --help prints the usage on standard
// output and succeeds; a bad line says why and prints the usage on standard error, with 64.
TEST(PluginCheckTool, CommandLineHelpAndBadLines) {
  const std::string kUsage = "usage: tiloserver-plugin-check [options] FILE.so";
  // Payload files the tool must not read: one that blocks, one without end, one too large.
  TempDir dir;
  const std::string fifo = dir.Path("payload.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.Path("large.bin");
  const off_t kLargestPayload = (off_t{256} << 20) - 192;
  std::ofstream(large).close();
  ASSERT_EQ(truncate(large.c_str(), kLargestPayload + 1), 0);  // sparse: nothing is written
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string reason;  // on standard error, before the usage
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"--timeout", "2", "--help", "x.so"}, 0, ""},
      {{}, 64, "give exactly one plug-in file"},
      {{"a.so", "b.so"}, 64, "give exactly one plug-in file"},
      {{"--bogus", "x.so"}, 64, "bogus"},
      {{"-h"}, 64, ""},
      {{"x.so", "--timeout"}, 64, "timeout"},
      {{"--timeout", "0", "x.so"}, 64, "bad value '0' for an option"},
      {{"--timeout=abc", "x.so"}, 64, "bad value 'abc' for an option"},
      {{"--sender", "0", "x.so"}, 64, "bad value '0' for an option"},
      {{"--class", "0x100000000", "x.so"}, 64, "bad value '0x100000000' for an option"},
      {{"--type", "0x200", "x.so"}, 64, "bad value '0x200' for an option"},
      {{"--payload", "/nonexistent/payload", "x.so"}, 64, "bad value '/nonexistent/payload'"},
      {{"--payload", "/dev/zero", "x.so"}, 64, "payload file /dev/zero: not a regular file"},
      {{"--payload", fifo, "x.so"}, 64, "payload file " + fifo + ": not a regular file"},
      {{"--payload", dir.path(), "x.so"},
       64,
       "payload file " + dir.path() + ": not a regular file"},
      {{"--payload", large, "x.so"},
       64,
       "payload file " + large + ": larger than the largest payload the service delivers"},
      {{"--key", "0", "--request", "x.so"}, 64, "bad value '0' for an option"},
      {{"--events", "-1", "x.so"}, 64, "bad value '-1' for an option"},
      {{"--duration", "soon", "x.so"}, 64, "bad value 'soon' for an option"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {TILO_PLUGIN_CHECK_PATH};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess tool(ChildOptions(TILO_PLUGIN_CHECK_PATH, argv));
    std::string line = testing::PrintToString(c.arguments);
    ASSERT_EQ(tool.Wait(seconds(30)), c.status) << line << "\n" << tool.Stdout() << tool.Stderr();
    const std::string& usageStream = c.status == 0 ? tool.Stdout() : tool.Stderr();
    EXPECT_NE(usageStream.find(kUsage), std::string::npos) << line;
    EXPECT_NE(usageStream.find("  --payload FILE      payload of the test event and the request: "
                               "the bytes of FILE\n"),
              std::string::npos)
        << line;
    if (c.status == 0) {
      EXPECT_EQ(tool.Stderr(), "") << line;
    } else {
      EXPECT_EQ(tool.Stdout(), "") << line;
      EXPECT_LT(tool.Stderr().find(c.reason), tool.Stderr().find(kUsage)) << line;
    }
  }
}

// A plug-in that registers metrics and reports itself degraded: the tool prints every metric as
// the endpoint would name it, with its final value, and the health it was left in; the refused
// registrations are logged with their reasons.
TEST(PluginCheckTool, HostMetricsAndHealthThePluginRegistered) {
  TempDir dir;
  const std::string path = dir.Path("plugin.so");
  std::filesystem::copy_file(std::string(TILO_TEST_PLUGIN_DIR) + "/metered.so", path);
  std::ofstream(dir.Path("plugin.conf")) << "degraded = no broker reachable\n";
  std::vector<std::string> argv = {TILO_PLUGIN_CHECK_PATH, path};
  ChildProcess tool(ChildOptions(TILO_PLUGIN_CHECK_PATH, argv));
  ASSERT_EQ(tool.Wait(seconds(30)), 0) << tool.Stdout() << tool.Stderr();
  EXPECT_NE(tool.Stdout().find("metric    tiloserver_plugin_sent_total 1000 (counter)\n"
                               "metric    tiloserver_plugin_dropped_total{reason=\"full\"} 2 "
                               "(counter)\n"
                               "metric    tiloserver_plugin_dropped_total{reason=\"late\"} 0 "
                               "(counter)\n"
                               "metric    tiloserver_plugin_quoted_total{peer=\"a\\\"b\\\\c\\nd\"} "
                               "0 (counter)\n"
                               "metric    tiloserver_plugin_connected 1 (gauge)\n"
                               "metric    tiloserver_plugin_level -7 (gauge)\n"
                               "health    degraded: no broker reachable\n"),
            std::string::npos)
      << tool.Stdout();
  for (const std::string& expected : std::vector<std::string>{
           "tilo_metric_counter(\"Bad-Name\"): refused, name is not of the form [a-z_][a-z0-9_]*",
           "tilo_metric_gauge(\"connected_total\"): refused, a gauge's name may not end in _total",
           "tilo_metric_gauge(\"sent\"): refused, already registered as a counter",
           "tilo_metric_counter(\"x\"): refused, label name plugin is reserved",
           "health: degraded: no broker reachable",
       }) {
    EXPECT_NE(tool.Stderr().find(expected), std::string::npos) << expected << "\n" << tool.Stderr();
  }
}

}  // namespace
