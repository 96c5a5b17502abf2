// The system monitor inside a running Core: the module status and settings notices, the
// throttling decision, and the scheduler's cycles driven through a fake clock and allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/core_test_peer.h"
#include "tests/support/plugin_host.h"

namespace {

using std::chrono::milliseconds;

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
            }};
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

TEST(Monitor, DisabledThrottlingPublishesNoThrottleNoticeAndNeverAsksTheAllocator) {
  FakeMachine machine;
  PluginHost host;  // core.xml says Throttling="0"
  host.Add("rx.so", kReceiver);
  machine.allocated = 100 * kGiB;
  host.SetSources(machine.Sources());
  host.Start();
  EXPECT_EQ(host.log().Lines("rx.so", "ioctl").at(1)["text"],
            Logged("<?xml ?><Korvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\" />"
                   "</Korvo>"));
  machine.now += 1;
  std::this_thread::sleep_for(milliseconds(300));
  machine.now += 1;
  std::this_thread::sleep_for(milliseconds(300));
  host.Stop();
  EXPECT_TRUE(Notices(host).empty()) << host.log().Dump();
  EXPECT_EQ(machine.allocatorQueries, 0);
}

// One step of the throttling decision and the notices it must produce.
struct ThrottleStep {
  bool over;
  time_t now;
  std::vector<std::string> notices;
};

TEST(Monitor, ThrottleStateMachine) {
  PluginHost host;
  host.Add("rx.so", kReceiver);
  host.Start();
  const std::string low = Text("available system memory is low, throttling video");
  const std::string ok = Text("available system memory ok, not throttling video");
  std::vector<ThrottleStep> steps = {
      {false, 1000, {}},
      {true, 1000, {low, Throttle(1, 1000)}},  // throttling begins
      {true, 1030, {}},                        // renewed, no notice
      {false, 1031, {}},
      {false, 1089, {}},                       // 59 s after the last check over the ceiling
      {false, 1090, {ok, Throttle(0, 1030)}},  // 60 s: over, with the last over time
      {false, 2000, {}},
      {true, 5000, {low, Throttle(1, 5000)}},
      {false, 1400, {}},  // the clock set back: the hold-off counts from 5000
      {false, 5059, {}},
      {true, 5059, {}},  // over again: renewed
      {false, 5118, {}},
      {false, 5119, {ok, Throttle(0, 5059)}},
  };
  std::vector<std::string> expected;
  for (const ThrottleStep& step : steps) {
    host.core().UpdateThrottle(step.over, step.now);
    EXPECT_EQ(CoreTestPeer::MemoryLow(host.core()), step.over) << step.now;
    expected.insert(expected.end(), step.notices.begin(), step.notices.end());
    ASSERT_TRUE(ProbeLog::WaitUntil([&] { return Notices(host).size() >= expected.size(); }))
        << "after the step at " << step.now << "\n"
        << host.log().Dump();
  }
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Notices(host), expected);
}

TEST(Monitor, SchedulerReportsClockJumpsOfTwoSecondsOrMoreWithTheirSign) {
  FakeMachine machine;
  PluginHost host;
  host.Add("rx.so", kReceiver);
  host.SetSources(machine.Sources());
  host.Start();
  std::this_thread::sleep_for(milliseconds(250));
  machine.now += 1;
  std::this_thread::sleep_for(milliseconds(250));
  machine.now -= 1;
  std::this_thread::sleep_for(milliseconds(250));
  machine.now += 2;
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return Notices(host).size() >= 1; }));
  machine.now -= 3600;
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return Notices(host).size() >= 2; }));
  host.Stop();
  EXPECT_EQ(Notices(host), (std::vector<std::string>{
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
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return !CoreTestPeer::MemoryLow(host.core()); }));
  EXPECT_EQ(host.PostFrom("cam.so", frame), TILO_RESULT_DONE) << "stream events pass again";
  auto begin = std::chrono::steady_clock::now();
  host.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2))
      << "a stop ends the scheduler within a cycle";
}

}  // namespace
