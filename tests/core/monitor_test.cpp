// The system monitor: inside a running Core, the module status and settings notices and the
// scheduler thread; on its own, the throttling decision and the scheduler's cycles, run one by
// one over a fake clock and allocator.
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
#include "tests/support/plugin_host.h"
#include "tests/support/temp_dir.h"

namespace {

const uint64_t kGiB = uint64_t{1} << 30;

// The probe log shows spaces and control bytes of a payload as '_'.
std::string Logged(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c <= ' ' || c >= 127; }, '_');
  return text;
}

// A clock and an allocator the test sets; a machine of 8 GiB (ceiling 3 GiB).
struct FakeMachine {
  std::atomic<time_t> now{1700000000};
  std::atomic<int64_t> elapsed{500};  // the monotonic clock
  std::atomic<uint64_t> allocated{0};
  std::atomic<int> allocatorQueries{0};

  MonitorSources Sources() {
    return {[this] { return now.load(); },
            [] {
              return MachineMemory{true, 8 * kGiB, "x86_64"};
            },
            [this](uint64_t* bytes) {
              ++allocatorQueries;
              *bytes = allocated;
              return true;
            },
            [this] { return elapsed.load(); }};
  }
};

// Texts (type 64) and throttle notices (type 4) that the receiver got, in order.
std::vector<std::string> Notices(const PluginHost& host) {
  std::vector<std::string> notices;
  for (const ProbeLine& line : host.log().Lines("rx.so", "write")) {
    notices.push_back(line["type"] + " " + line["text"]);
  }
  return notices;
}

std::string Text(const std::string& text) {
  return "0x40 " + Logged(text);
}
std::string Throttle(int throttling, time_t time) {
  return "0x4 " +
         Logged("<?xml ?><Korvo><Memory ID=\"-2147483648\" Throttling=\"" +
                std::to_string(throttling) + "\" Time=\"" + std::to_string(time) + "\" /></Korvo>");
}

const char kReceiver[] = "id 0x30 acceptsWrite 1 mask2 0xFFFFFFFF mask6 0xFFFFFFFF";

// What a SystemMonitor on its own posts and switches, as the router would receive it.
class RecordingPort : public MonitorPort {
 public:
  void PostNotice(const std::string& payload, uint32_t type, uint32_t) override {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%X", type);
    posted.push_back(std::string(hex) + " " + Logged(payload));
  }
  void SetThrottled(bool on) override { throttled = on; }
  void StartInitialReads() override { ++initialReads; }

  std::vector<std::string> posted;  // as Notices() shows them, documents included
  bool throttled = false;
  int initialReads = 0;
};

// A SystemMonitor over a fake machine and a settings file in a directory of its own; the test
// runs the scheduler's cycles itself, so no scheduler thread runs.
class SteppedMonitor {
 public:
  explicit SteppedMonitor(const std::string& settings)
      : m_monitor(wxFileName(m_dir.Path("tiloserver")), port) {
    std::ofstream(m_dir.Path("core.xml")) << settings;
    m_monitor.SetSources(machine.Sources());
  }
  SystemMonitor& monitor() { return m_monitor; }
  // Texts (type 64) and throttle notices (type 4), in order.
  std::vector<std::string> Notices() const {
    std::vector<std::string> notices;
    for (const std::string& notice : port.posted) {
      if (notice.rfind("0x40 ", 0) == 0 || notice.rfind("0x4 ", 0) == 0) {
        notices.push_back(notice);
      }
    }
    return notices;
  }

  FakeMachine machine;
  RecordingPort port;

 private:
  wxInitializer m_wx;
  TempDir m_dir;
  SystemMonitor m_monitor;
};

const char kThrottlingOff[] = "<Korvo><Memory Throttling=\"0\" /></Korvo>";
const char kThrottlingOn[] = "<Korvo><Memory Throttling=\"1\" /></Korvo>";

TEST(Monitor, ModuleStatusListsTheCoreAndEveryPluginInTableOrder) {
  PluginHost host;
  host.Add("five.so", "id 0x10 openReturn 5");
  host.Add("negative.so", "id 0xF0000000 openReturn -3 loadDelayMs 20");
  host.Start();
  std::string expected =
      "<?xml ?><Korvo Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"4.11.8.32040\" "
      "ID=\"-2147483648\"><Plugin Filename=\"tiloserver\" Opened=\"1\" OpenCode=\"0\" "
      "ID=\"-2147483648\" />";
  for (const PluginRecord& plugin : CoreTestPeer::Plugins(host.core())) {
    bool five = plugin.fileName == "five.so";
    expected += "<Plugin Filename=\"" + plugin.fileName.ToStdString() +
                "\" Opened=\"1\" OpenCode=\"" + (five ? "5" : "-3") + "\" LoadTime=\"" +
                std::to_string(plugin.loadTime) + "\" OpenTime=\"" +
                std::to_string(plugin.openTime) + "\" ID=\"" + (five ? "16" : "-268435456") +
                "\" />";
  }
  expected += "</Module></Modules></Korvo>";
  for (const char* plugin : {"five.so", "negative.so"}) {
    ProbeLine notice = host.log().Lines(plugin, "ioctl").at(0);
    EXPECT_EQ(notice["text"], Logged(expected)) << plugin;
    EXPECT_EQ(notice.Number("dataSize"), static_cast<long>(expected.size())) << "no NUL";
  }
}

TEST(Monitor, MissingSettingsFileIsWrittenEnabledAndPublished) {
  FakeMachine machine;  // outlives the Core that reads it
  PluginHost host;
  std::filesystem::remove(host.SettingsPath());
  host.Add("p.so", "id 0x10");
  host.SetSources(machine.Sources());
  host.Start();
  ProbeLine settings = host.log().Lines("p.so", "ioctl").at(1);
  EXPECT_EQ(settings["text"],
            Logged("<?xml ?><Korvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" />"
                   "</Korvo>"));
  std::ifstream in(host.SettingsPath());
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(),
            "<?xml ?>\n<Korvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
            "</Korvo>\n");
}

// core.xml as an unlucky operator or a hostile user may leave it: the start neither blocks nor
// dies, throttling is enabled and published, one warning names the file and says why, and the
// file is rewritten in normal form unless it is not a regular file (which is left as it is).
TEST(Monitor, HostileSettingsFilesEnableThrottlingWithOneWarning) {
  const std::string enabledFile =
      "<?xml ?>\n<Korvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
      "</Korvo>\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string warning;  // after "settings file <path> "; "" for none
    bool rewritten;
  } cases[] = {
      {"missing", [](const std::string&) {}, "", true},
      {"directory", [](const std::string& path) { std::filesystem::create_directory(path); },
       "is a directory, not a regular file", false},
      {"FIFO", [](const std::string& path) { mkfifo(path.c_str(), 0644); },
       "is a FIFO, not a regular file", false},
      {"sparse 64 GiB",
       [](const std::string& path) {
         std::ofstream(path) << "<Korvo><Memory Throttling=\"0\" /></Korvo>";
         std::filesystem::resize_file(path, uint64_t{64} << 30);
       },
       "is larger than the 65536 bytes a settings file may have", true},
      {"9000 nested elements in 63 KB",
       [](const std::string& path) {
         std::ofstream out(path);
         for (int i = 0; i < 9000; ++i) {
           out << "<Korvo>";
         }
       },
       "has more than 256 elements", true},
      {"malformed",
       [](const std::string& path) { std::ofstream(path) << "<Korvo><Memory Throttling=\"0\">"; },
       "is not well-formed XML (Error reading Element value.)", true},
      {"unknown value",
       [](const std::string& path) {
         std::ofstream(path) << "<Korvo><Memory Throttling=\"off\" /></Korvo>";
       },
       "has Throttling=\"off\", which is not a number", true},
  };
  for (const Case& c : cases) {
    PluginHost host;
    host.Add("p.so", "id 0x10");
    std::filesystem::remove(host.SettingsPath());
    c.make(host.SettingsPath());
    host.Start();
    EXPECT_EQ(host.log().Lines("p.so", "ioctl").at(1)["text"],
              Logged("<?xml ?><Korvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" />"
                     "</Korvo>"))
        << c.name;
    host.Stop();
    std::vector<std::string> warnings;
    for (const std::string& message : host.Messages()) {
      if (message.rfind("warning: settings file", 0) == 0) {
        warnings.push_back(message);
      }
    }
    std::vector<std::string> expected;
    if (!c.warning.empty()) {
      expected.push_back("warning: settings file " + host.SettingsPath() + " " + c.warning +
                         "; memory throttling is enabled");
    }
    EXPECT_EQ(warnings, expected) << c.name;
    std::stringstream file;
    if (std::filesystem::is_regular_file(host.SettingsPath())) {  // a FIFO would block the read
      file << std::ifstream(host.SettingsPath()).rdbuf();
    }
    EXPECT_EQ(file.str() == enabledFile, c.rewritten) << c.name;
  }
}

TEST(Monitor, DisabledThrottlingPublishesNoThrottleNoticeAndNeverAsksTheAllocator) {
  SteppedMonitor stepped(kThrottlingOff);
  stepped.machine.allocated = 100 * kGiB;
  SchedulerCycle cycle = stepped.monitor().BeginScheduling();
  EXPECT_EQ(stepped.port.initialReads, 1);
  EXPECT_EQ(stepped.port.posted,
            (std::vector<std::string>{
                "0x100 " + Logged("<?xml ?><Korvo Delta=\"0\"><Memory ID=\"-2147483648\" "
                                  "Throttling=\"0\" /></Korvo>")}));
  for (int second = 0; second < 3; ++second) {
    stepped.monitor().RunCycle(cycle);
    stepped.machine.now += 1;
  }
  EXPECT_TRUE(stepped.Notices().empty());
  EXPECT_FALSE(stepped.port.throttled);
  EXPECT_EQ(stepped.machine.allocatorQueries, 0);
}

// One step of the throttling decision and the notices it must produce.
struct ThrottleStep {
  bool over;
  time_t now;       // wall clock
  int64_t elapsed;  // monotonic clock
  std::vector<std::string> notices;
};

TEST(Monitor, ThrottleStateMachine) {
  SteppedMonitor stepped(kThrottlingOff);
  const std::string low = Text("available system memory is low, throttling video");
  const std::string ok = Text("available system memory ok, not throttling video");
  std::vector<ThrottleStep> steps = {
      {false, 1000, 100, {}},
      {true, 1000, 100, {low, Throttle(1, 1000)}},  // throttling begins
      {true, 1030, 130, {}},                        // renewed, no notice
      {false, 1031, 131, {}},
      {false, 1089, 189, {}},                       // 59 s after the last check over the ceiling
      {false, 1090, 190, {ok, Throttle(0, 1030)}},  // 60 s: over, with the last over time
      {false, 2000, 1100, {}},
      {true, 5000, 4100, {low, Throttle(1, 5000)}},
      {false, 1400, 4101, {}},  // the wall clock set back an hour: the hold-off is unchanged
      {false, 1458, 4159, {}},
      {false, 1459, 4160, {ok, Throttle(0, 5000)}},
      {true, 9000, 4161, {low, Throttle(1, 9000)}},
      {false, 12600, 4162, {}},  // the wall clock set forward an hour: no early end
      {false, 12658, 4220, {}},
      {true, 12659, 4221, {}},  // over again: renewed
      {false, 12718, 4280, {}},
      {false, 12719, 4281, {ok, Throttle(0, 12659)}},
  };
  std::vector<std::string> expected;
  for (const ThrottleStep& step : steps) {
    stepped.monitor().UpdateThrottle(step.over, step.now, step.elapsed);
    EXPECT_EQ(stepped.port.throttled, step.over) << step.now;
    expected.insert(expected.end(), step.notices.begin(), step.notices.end());
    EXPECT_EQ(stepped.Notices(), expected) << "after the step at " << step.now;
  }
}

// The scheduler times the hold-off on the monotonic clock it is given: wall-clock steps of an
// hour either way neither end throttling early nor put its end off; stream events pass again at
// the first check under the ceiling all the same.
TEST(Monitor, SchedulerTimesTheHoldOffOnTheMonotonicClock) {
  SteppedMonitor stepped(kThrottlingOn);
  FakeMachine& machine = stepped.machine;
  SchedulerCycle cycle = stepped.monitor().BeginScheduling();
  const time_t start = machine.now;
  stepped.monitor().RunCycle(cycle);
  ASSERT_EQ(machine.allocatorQueries, 1);

  machine.allocated = 4 * kGiB;  // over the 3 GiB ceiling
  machine.now += 1;
  stepped.monitor().RunCycle(cycle);
  EXPECT_TRUE(stepped.port.throttled);
  const time_t lastOver = start + 1;

  // Each change of the wall-clock second brings a check; the monotonic clock is set first.
  machine.allocated = 1 * kGiB;
  machine.elapsed += 1;
  machine.now += 3600;
  stepped.monitor().RunCycle(cycle);
  EXPECT_FALSE(stepped.port.throttled) << "stream events pass again at once";
  machine.elapsed += 58;  // 59 s after the check over the ceiling
  machine.now -= 7200;
  stepped.monitor().RunCycle(cycle);
  machine.now += 1;
  stepped.monitor().RunCycle(cycle);
  EXPECT_EQ(stepped.Notices().size(), 5u) << "no end of throttling before 60 s";
  machine.elapsed += 1;  // 60 s
  machine.now += 1;
  stepped.monitor().RunCycle(cycle);
  EXPECT_EQ(stepped.Notices(), (std::vector<std::string>{
                                   Throttle(0, start),
                                   Text("available system memory is low, throttling video"),
                                   Throttle(1, lastOver),
                                   Text("system time changed by 3600 seconds"),
                                   Text("system time changed by -7200 seconds"),
                                   Text("available system memory ok, not throttling video"),
                                   Throttle(0, lastOver),
                               }));
}

TEST(Monitor, SchedulerReportsClockJumpsOfTwoSecondsOrMoreWithTheirSign) {
  SteppedMonitor stepped(kThrottlingOff);
  SchedulerCycle cycle = stepped.monitor().BeginScheduling();
  for (int step : {0, +1, -1, +2, -3600}) {
    stepped.machine.now += step;
    stepped.monitor().RunCycle(cycle);
  }
  EXPECT_EQ(stepped.Notices(), (std::vector<std::string>{
                                   Text("system time changed by 2 seconds"),
                                   Text("system time changed by -3600 seconds"),
                               }));
}

TEST(Monitor, SchedulerThrottlesWhenAllocatedBytesExceedTheCeiling) {
  FakeMachine machine;
  PluginHost host;
  host.WriteSettings("<Korvo><Memory Throttling=\"1\" /></Korvo>");
  host.Add("rx.so", kReceiver);
  host.Add("cam.so", "id 0x40");
  machine.allocated = 3 * kGiB;  // equal to the ceiling: not over it
  host.SetSources(machine.Sources());
  host.Start();
  time_t start = machine.now;
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return Notices(host).size() >= 1; }));
  EXPECT_EQ(Notices(host)[0], Throttle(0, start)) << "the first cycle announces no throttling";
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return machine.allocatorQueries >= 1; }));

  CoreEvent frame = MakeEvent(0x40, 0x01, TILO_EVENT_CLASS_STREAM);
  frame.fields.body[TILO_SEQUENCE_START_INDEX] = 1;
  EXPECT_EQ(host.PostFrom("cam.so", frame), TILO_RESULT_DONE);

  machine.allocated = 3 * kGiB + 1;
  machine.now += 1;
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return Notices(host).size() >= 3; })) << host.log().Dump();
  EXPECT_EQ(Notices(host)[1], Text("available system memory is low, throttling video"));
  EXPECT_EQ(Notices(host)[2], Throttle(1, start + 1));
  EXPECT_EQ(host.PostFrom("cam.so", frame), TILO_RESULT_THROTTLED);

  machine.allocated = 1 * kGiB;
  machine.now += 1;
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return !host.router().Throttled(); }));
  EXPECT_EQ(host.PostFrom("cam.so", frame), TILO_RESULT_DONE) << "stream events pass again";
  auto begin = std::chrono::steady_clock::now();
  host.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2))
      << "a stop ends the scheduler within a cycle";
}

}  // namespace
