// The order and threads of the calls over a plug-in's life, and the close order.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "tests/support/core_test_peer.h"
#include "tests/support/gate_plugin.h"
#include "tests/support/plugin_host.h"

namespace {

TEST(Lifecycle, LoadIoctlOpenCloseUnloadOnTheirThreads) {
  PluginHost host;
  host.Add("a.so", "id 1 loadIoctl 1 openReturn -3");
  host.Add("b.so", "id 2");
  host.Start();
  ASSERT_TRUE(host.log().WaitForCount("a.so", "load-ioctl", 1)) << host.log().Dump();
  host.Stop();

  ProbeLine load = host.log().Lines("a.so", "load").at(0);
  ProbeLine ioctl = host.log().Lines("a.so", "load-ioctl").at(0);
  ProbeLine open = host.log().Lines("a.so", "open").at(0);
  EXPECT_TRUE(load.OnMainThread());
  EXPECT_FALSE(ioctl.OnMainThread()) << "the load-time IOCTL runs on a thread of its own";
  EXPECT_EQ(ioctl.Number("paramSize"), 8);
  EXPECT_EQ(ioctl["data"], "(nil)");
  EXPECT_EQ(ioctl.Number("resultCode"), 1);
  EXPECT_TRUE(open.OnMainThread());
  EXPECT_EQ(open.Number("size"), TILO_OPEN_ARGS_SIZE);
  EXPECT_TRUE(host.log().Lines("b.so", "load-ioctl").empty()) << "no IOCTL without loadIoctl";

  int lastClose =
      std::max(host.log().IndexOf("a.so", "close"), host.log().IndexOf("b.so", "close"));
  int firstUnload =
      std::min(host.log().IndexOf("a.so", "unload"), host.log().IndexOf("b.so", "unload"));
  EXPECT_LT(lastClose, firstUnload) << "every Close comes before any Unload\n" << host.log().Dump();
  for (const char* what : {"close", "unload"}) {
    for (const ProbeLine& line : host.log().Lines("", what)) {
      EXPECT_TRUE(line.OnMainThread()) << what;
    }
  }
  EXPECT_FALSE(host.IsLoaded("a.so"));
}

// What Open returned and how long it took reach the plug-ins in the module status document.
TEST(Lifecycle, OpenCodeAndOpenTimeAreRecorded) {
  PluginHost host;
  host.Add("a.so", "id 1 openReturn -3");
  host.Start();
  // The probe log shows the document's spaces as '_'.
  std::string status = host.log().Lines("a.so", "ioctl").at(0)["text"];
  EXPECT_TRUE(std::regex_search(
      status, std::regex("<Plugin_Filename=\"a\\.so\"_Opened=\"1\"_OpenCode=\"-3\"_"
                         "LoadTime=\"[0-9]+\"_OpenTime=\"[0-9]+\"_ID=\"1\"_/>")))
      << status;
}

TEST(Lifecycle, CloseAndUnloadFollowMaskFiveDescendingTableOrderAmongEquals) {
  PluginHost host;
  host.Add("three.so", "id 1 mask5 3");
  host.Add("seven.so", "id 2 mask5 7");
  host.Add("high.so", "id 3 mask5 0xFFFFFFFF");
  host.Add("equal1.so", "id 4 mask5 3");
  host.Start();
  std::vector<std::string> table = CoreTestPeer::TableOrder(host.core());
  host.Stop();
  // Equal words keep the table order; the comparison is unsigned.
  std::vector<std::string> threes;
  for (const std::string& name : table) {
    if (name == "three.so" || name == "equal1.so") {
      threes.push_back(name);
    }
  }
  std::vector<std::string> expected = {"high.so", "seven.so", threes[0], threes[1]};
  EXPECT_EQ(host.log().Callers("close"), expected);
  EXPECT_EQ(host.log().Callers("unload"), expected);
}

TEST(Lifecycle, CloseOrderIsStableBeyondSixteenPlugins) {
  PluginHost host;
  for (int i = 0; i < 20; ++i) {
    host.Add("p" + std::to_string(i) + ".so", "id " + std::to_string(i + 1) + " mask5 5");
  }
  host.Start();
  std::vector<std::string> table = CoreTestPeer::TableOrder(host.core());
  host.Stop();
  EXPECT_EQ(host.log().Callers("close"), table);
}

// A plug-in that exports only Load is loaded and lives through start, delivery and stop without
// any of its missing entries being called.
TEST(Lifecycle, MissingEntriesAreSkipped) {
  PluginHost host;
  host.Add("bare.so", "id 1 loadIoctl 1 acceptsRead 1 acceptsWrite 1 mask1 0xFFFFFFFF",
           "probe_load_only");
  host.Add("other.so", "id 2 acceptsWrite 1 mask1 0xFFFFFFFF");
  host.Start();
  EXPECT_EQ(CoreTestPeer::Plugins(host.core()).size(), 2u);
  EXPECT_EQ(host.PostFrom("other.so", TestEvent().Sender(2).Type(0x102).Class(1).Payload("to all")),
            TILO_RESULT_DONE);
  EXPECT_EQ(host.PostFrom("other.so",
                          TestEvent().Sender(0).Type(0x02).Class(1).Payload("request").Key(5)),
            TILO_RESULT_DONE);
  ASSERT_TRUE(host.log().WaitForCount("other.so", "write", 1));
  host.Stop();
  EXPECT_EQ(host.log().Lines("bare.so", "").size(), 1u) << host.log().Dump();
}

// What the health endpoint answers follows the phase: running only from the end of Start to the
// beginning of Stop. The stop is held up in a Write (delivery ends before the plug-ins close), so
// the phase in between is seen, not guessed.
TEST(Lifecycle, PhaseIsRunningOnlyBetweenTheStartAndTheStop) {
  PluginHost host;
  host.Add("sender.so", "id 0x10");
  host.Add("gate.so", "", "gate");
  EXPECT_EQ(host.core().CurrentPhase(), Core::Phase::kStarting);
  EXPECT_EQ(host.core().StatusDocument(), "");
  host.Start();
  EXPECT_EQ(host.core().CurrentPhase(), Core::Phase::kRunning);
  EXPECT_NE(host.core().StatusDocument().find("Filename=\"gate.so\""), std::string::npos);
  Gate gate(host, "gate.so");
  ASSERT_EQ(
      host.PostFrom("sender.so", TestEvent().Sender(0x10).Type(0x02).Class(1).Payload("held")),
      TILO_RESULT_DONE);
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return gate.Entered() == 1; }));

  // Kept loaded until the opener is out of gate_open: the stop unloads it right after the gate
  // opens.
  void* pinned = dlopen(host.PluginPath("gate.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(pinned, nullptr);
  std::atomic<bool> seenStopping{false};
  std::thread opener([&] {
    seenStopping =
        ProbeLog::WaitUntil([&] { return host.core().CurrentPhase() == Core::Phase::kStopping; },
                            std::chrono::seconds(30));
    gate.Open();
  });
  host.Stop();
  opener.join();
  dlclose(pinned);
  EXPECT_TRUE(seenStopping);
  EXPECT_EQ(host.core().CurrentPhase(), Core::Phase::kStopped);
}

}  // namespace
