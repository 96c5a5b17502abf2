// The system monitor inside a running Core: the module status and settings notices and the
// scheduler thread. Its own decisions are tested beside it (monitor/system_monitor_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "monitor/system_monitor.h"
#include "tests/support/core_test_peer.h"
#include "tests/support/monitor_fakes.h"
#include "tests/support/plugin_host.h"

namespace {

using namespace monitor_fakes;

// Texts (type 64) and throttle notices (type 4) that the receiver got, in order.
std::vector<std::string> Notices(const PluginHost& host) {
  // Each Write call that rx.so receives becomes one "type text" string, so a test can compare a
  // whole notice, in order, against the strings its helpers build.
  std::vector<std::string> notices;
  for (const ProbeLine& line : host.log().Lines("rx.so", "write")) {
    notices.push_back(line["type"] + " " + line["text"]);
  }
  return notices;
}

// The receiver accepts Write calls and sets every bit of selector masks 2 and 6, so notices sent
// under either selector reach it.
const char kReceiver[] = "id 0x30 acceptsWrite 1 mask2 0xFFFFFFFF mask6 0xFFFFFFFF";

TEST(Monitor, ModuleStatusListsTheCoreAndEveryPluginInTableOrder) {
  PluginHost host;
  host.Add("five.so", "id 0x10 openReturn 5");
  host.Add("negative.so", "id 0xF0000000 openReturn -3 loadDelayMs 20");
  host.Start();
  // The document opens with the Core module and its tiloserver entry, which carries no LoadTime or
  // OpenTime. The plug-in entries are appended after it.
  std::string expected =
      "<?xml ?><Korvo Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"4.11.8.32040\" "
      "ID=\"-2147483648\"><Plugin Filename=\"tiloserver\" Opened=\"1\" OpenCode=\"0\" "
      "ID=\"-2147483648\" />";
  // Load and open times change from run to run, so they are read back from the Core's own rows.
  // Walking those rows also fixes the order the notice must list them in.
  for (const std::unique_ptr<PluginRow>& row : CoreTestPeer::Plugins(host.core())) {
    const PluginRow& plugin = *row;
    bool five = plugin.route.fileName == "five.so";
    // OpenCode is whatever each plug-in's Open returned, negative values included. IDs print as
    // signed 32-bit decimals: 0x10 gives 16 and 0xF0000000 gives -268435456.
    expected += "<Plugin Filename=\"" + plugin.route.fileName.ToStdString() +
                "\" Opened=\"1\" OpenCode=\"" + (five ? "5" : "-3") + "\" LoadTime=\"" +
                std::to_string(plugin.loadTime) + "\" OpenTime=\"" +
                std::to_string(plugin.openTime) + "\" ID=\"" + (five ? "16" : "-268435456") +
                "\" />";
  }
  expected += "</Module></Modules></Korvo>";
  for (const char* plugin : {"five.so", "negative.so"}) {
    // Both plug-ins must receive the identical status document as their first ioctl notice.
    ProbeLine notice = host.log().Lines(plugin, "ioctl").at(0);
    EXPECT_EQ(notice["text"], Logged(expected)) << plugin;
    // dataSize equals the string's length, so the size that is sent counts no terminating NUL.
    EXPECT_EQ(notice.Number("dataSize"), static_cast<long>(expected.size())) << "no NUL";
  }
}

TEST(Monitor, MissingSettingsFileIsWrittenEnabledAndPublished) {
  FakeMachine machine;  // outlives the Core that reads it
  PluginHost host;
  // Removing the file makes this start see no settings file, whatever an earlier run left behind.
  std::filesystem::remove(host.SettingsPath());
  host.Add("p.so", "id 0x10");
  host.SetSources(machine.Sources());
  host.Start();
  // Index 1 is the settings notice, because the module status comes first at index 0.
  ProbeLine settings = host.log().Lines("p.so", "ioctl").at(1);
  EXPECT_EQ(settings["text"],
            Logged("<?xml ?><Korvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" />"
                   "</Korvo>"));
  std::ifstream in(host.SettingsPath());
  std::stringstream file;
  file << in.rdbuf();
  // On disk the document is indented and split into lines, while the published copy is on a single
  // line.
  EXPECT_EQ(file.str(),
            "<?xml ?>\n<Korvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
            "</Korvo>\n");
}

// core.xml as an unlucky operator or a hostile user may leave it: the start neither blocks nor
// dies, throttling is enabled and published, one warning names the file and says why, and the
// file is rewritten in normal form unless it is not a regular file (which is left as it is). The
// text of a regular file that is rewritten is kept, byte for byte, in core.xml.rejected beside it,
// and the warning names that file.
TEST(Monitor, HostileSettingsFilesEnableThrottlingWithOneWarning) {
  // This is the normal form that every rewrite must produce, byte for byte. The last check of each
  // case compares the file against it.
  const std::string enabledFile =
      "<?xml ?>\n<Korvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
      "</Korvo>\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string warning;  // after "settings file <path> "; "" for none
    bool rewritten;
    bool kept = false;  // its text is kept in core.xml.rejected
  } cases[] = {
      {"missing", [](const std::string&) {}, "", true},
      {"directory", [](const std::string& path) { std::filesystem::create_directory(path); },
       "is a directory, not a regular file", false},
      {"FIFO", [](const std::string& path) { mkfifo(path.c_str(), 0644); },
       "is a FIFO, not a regular file", false},
      {"sparse 64 GiB",
       [](const std::string& path) {
         // The shift of 30 makes this 64 GiB. That is far over the 65536-byte cap, so the
         // valid-looking text at the head of the file does not save it, and it is rewritten
         // without being kept.
         std::ofstream(path) << "<Korvo><Memory Throttling=\"0\" /></Korvo>";
         std::filesystem::resize_file(path, uint64_t{64} << 30);
       },
       "is larger than the 65536 bytes a settings file may have", true},
      {"9000 nested elements in 63 KB",
       [](const std::string& path) {
         std::ofstream out(path);
         // 9000 copies of the 7-byte tag make 63000 bytes, which is under the size cap. So it is
         // the 256-element limit that rejects this file.
         for (int i = 0; i < 9000; ++i) {
           out << "<Korvo>";
         }
       },
       "has more than 256 elements", true, true},
      {"malformed",
       [](const std::string& path) { std::ofstream(path) << "<Korvo><Memory Throttling=\"0\">"; },
       "is not well-formed XML (Error reading Element value.)", true, true},
      {"unknown value",
       [](const std::string& path) {
         std::ofstream(path) << "<Korvo><Memory Throttling=\"off\" /></Korvo>";
       },
       "has Throttling=\"off\", which is not a number", true, true},
      {"misspelt attribute",
       [](const std::string& path) {
         std::ofstream(path) << "<Korvo><Memory Throttlng=\"0\" /></Korvo>";
       },
       "has no Throttling attribute in its Memory element", true, true},
  };
  // Each case gets a fresh host, so warnings and files from one case do not carry over into the
  // next.
  for (const Case& c : cases) {
    PluginHost host;
    host.Add("p.so", "id 0x10");
    std::filesystem::remove(host.SettingsPath());
    const std::string rejected = host.SettingsPath() + ".rejected";
    // A .rejected file left by an earlier case would make the existence check below pass wrongly.
    std::filesystem::remove(rejected);
    c.make(host.SettingsPath());
    std::stringstream before;
    // The bytes are captured before Start, because the rewrite replaces them.
    if (c.kept) {
      before << std::ifstream(host.SettingsPath()).rdbuf();
    }
    host.Start();
    EXPECT_EQ(host.log().Lines("p.so", "ioctl").at(1)["text"],
              Logged("<?xml ?><Korvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" />"
                     "</Korvo>"))
        << c.name;
    host.Stop();
    std::vector<std::string> warnings;
    for (const std::string& message : host.Messages()) {
      // rfind at position 0 is a prefix test: only messages that begin with "warning: settings
      // file" are counted.
      if (message.rfind("warning: settings file", 0) == 0) {
        warnings.push_back(message);
      }
    }
    std::vector<std::string> expected;
    // The "missing" case expects no warning at all, so its expected list stays empty.
    if (!c.warning.empty()) {
      expected.push_back("warning: settings file " + host.SettingsPath() + " " + c.warning +
                         "; memory throttling is enabled" +
                         (c.kept ? "; the text it held is kept in " + rejected : ""));
    }
    EXPECT_EQ(warnings, expected) << c.name;
    EXPECT_EQ(std::filesystem::exists(rejected), c.kept) << c.name;
    if (c.kept) {
      std::stringstream kept;
      kept << std::ifstream(rejected).rdbuf();
      EXPECT_EQ(kept.str(), before.str()) << c.name;
    }
    std::stringstream file;
    if (std::filesystem::is_regular_file(host.SettingsPath())) {  // a FIFO would block the read
      file << std::ifstream(host.SettingsPath()).rdbuf();
    }
    // A directory or FIFO is left in place, so file.str() stays empty and does not equal
    // enabledFile, which matches rewritten being false.
    EXPECT_EQ(file.str() == enabledFile, c.rewritten) << c.name;
  }
}

TEST(Monitor, SchedulerThrottlesWhenAllocatedBytesExceedTheCeiling) {
  FakeMachine machine;
  PluginHost host;
  host.WriteSettings("<Korvo><Memory Throttling=\"1\" /></Korvo>");
  host.Add("rx.so", kReceiver);
  host.Add("cam.so", "id 0x40");
  // An allocation equal to the ceiling must not throttle, so the check is strictly greater than.
  machine.allocated = 3 * kGiB;  // equal to the ceiling: not over it
  host.SetSources(machine.Sources());
  host.Start();
  time_t start = machine.now;
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return Notices(host).size() >= 1; }));
  EXPECT_EQ(Notices(host)[0], Throttle(0, start)) << "the first cycle announces no throttling";
  // Waiting for an allocator query makes sure the scheduler has sampled the fake machine before
  // its values change.
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return machine.allocatorQueries >= 1; }));

  CoreEvent frame = TestEvent().Sender(0x40).Type(0x01).Class(TILO_EVENT_CLASS_STREAM);
  // The frame is of stream class and starts a sequence, so it is the kind of post that throttling
  // refuses.
  frame.fields.body[TILO_SEQUENCE_START_INDEX] = 1;
  EXPECT_EQ(host.PostFrom("cam.so", frame), TILO_RESULT_DONE);

  // One byte over the ceiling is enough to turn throttling on.
  machine.allocated = 3 * kGiB + 1;
  // The fake clock moves on so that the throttle notice carries start + 1 as its time.
  machine.now += 1;
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return Notices(host).size() >= 3; })) << host.log().Dump();
  // The text warning must arrive before the throttle notice with state 1.
  EXPECT_EQ(Notices(host)[1], Text("available system memory is low, throttling video"));
  EXPECT_EQ(Notices(host)[2], Throttle(1, start + 1));
  EXPECT_EQ(host.PostFrom("cam.so", frame), TILO_RESULT_THROTTLED);

  machine.allocated = 1 * kGiB;
  machine.now += 1;
  // At 1 GiB the allocation is below the ceiling, so the wait is on the router's own state rather
  // than on a notice.
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return !host.router().Throttled(); }));
  EXPECT_EQ(host.PostFrom("cam.so", frame), TILO_RESULT_DONE) << "stream events pass again";
  // The stop is timed to show that it does not wait out a long scheduler sleep.
  auto begin = std::chrono::steady_clock::now();
  host.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2))
      << "a stop ends the scheduler within a cycle";
}

}  // namespace
