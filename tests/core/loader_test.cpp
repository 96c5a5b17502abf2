// Discovery and loading of plug-ins: what is tried, what is refused and with which message, and
// the order of the table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/core_test_peer.h"
#include "tests/support/plugin_host.h"

namespace {

std::vector<std::string> TableOrder(PluginHost& host) {
  return CoreTestPeer::TableOrder(host.core());
}

std::vector<std::string> LoadOrder(const PluginHost& host) {
  return host.log().Callers("load");
}

TEST(Loader, DuplicateIdKeepsTheFirstListedAndWarnsWithEightHexDigits) {
  PluginHost host;
  host.Add("a.so", "id 7");
  host.Add("b.so", "id 7");
  host.Start();
  std::vector<std::string> loaded = LoadOrder(host);
  ASSERT_EQ(loaded.size(), 2u) << host.log().Dump();
  const std::string& first = loaded[0];
  const std::string& second = loaded[1];
  EXPECT_EQ(TableOrder(host), std::vector<std::string>{first});
  EXPECT_TRUE(host.Logged("warning: plugin " + second + " ID 0x00000007 already loaded"));
  EXPECT_FALSE(host.IsLoaded(second)) << "the duplicate's library is closed";
  host.Stop();
  EXPECT_TRUE(host.log().Lines(second, "unload").empty()) << "a duplicate gets no Unload";
  EXPECT_TRUE(host.log().Lines(second, "open").empty());
}

TEST(Loader, FailedLoadIsRefusedWithItsCodes) {
  struct Case {
    const char* config;
    const char* message;
  } cases[] = {
      {"id 1 loadError 5", "error: plugin bad.so load returned 0 error 5"},
      {"id 1 loadReturn -2", "error: plugin bad.so load returned -2 error 0"},
      {"id 1 loadReturn 3 loadError 2", "error: plugin bad.so load returned 3 error 2"},
  };
  for (const Case& c : cases) {
    PluginHost host;
    host.Add("bad.so", c.config);
    host.Add("good.so", "id 2");
    host.Start();
    EXPECT_TRUE(host.Logged(c.message)) << c.config;
    EXPECT_EQ(TableOrder(host), std::vector<std::string>{"good.so"}) << c.config;
    EXPECT_FALSE(host.IsLoaded("bad.so")) << c.config;
  }
}

TEST(Loader, PluginWithTheFrontIdComesFirstOthersKeepListingOrder) {
  PluginHost host;
  host.Add("p1.so", "id 1");
  host.Add("p2.so", "id 2");
  host.Add("front.so", "id 0x60000");
  host.Add("p3.so", "id 3");
  host.Start();
  std::vector<std::string> expected = {"front.so"};
  for (const std::string& name : LoadOrder(host)) {
    if (name != "front.so") {
      expected.push_back(name);
    }
  }
  EXPECT_EQ(TableOrder(host), expected);
  // The table order is the order of the Open calls.
  EXPECT_EQ(host.log().Callers("open"), expected);
}

TEST(Loader, OnlyFilesEndingInSoThatExportLoadAreTaken) {
  PluginHost host;
  host.Add("good.so", "id 1");
  host.Add("x.so.1", "id 2");
  host.Add(".z.so", "id 3");
  host.Add("nolib.so", "", "not_a_plugin");
  std::filesystem::create_directory(host.PluginPath("y.so"));
  std::ofstream(host.PluginPath("junk.so")) << "not a shared object";
  host.Start();
  EXPECT_EQ(TableOrder(host), std::vector<std::string>{"good.so"});
  EXPECT_EQ(LoadOrder(host), std::vector<std::string>{"good.so"});
  EXPECT_FALSE(host.IsLoaded("nolib.so")) << "a library without Load is closed again";
  for (const std::string& message : host.Messages()) {
    EXPECT_EQ(message.find("plugin nolib.so"), std::string::npos) << message;
  }
}

TEST(Loader, EmptyOrMissingDirectoryLeavesTheTableEmpty) {
  PluginHost empty;
  empty.Start();
  EXPECT_TRUE(TableOrder(empty).empty());
  empty.Stop();

  PluginHost missing;
  std::filesystem::remove(missing.PluginDir());
  missing.Start();
  EXPECT_TRUE(TableOrder(missing).empty());
  EXPECT_TRUE(missing.Messages().empty()) << missing.Messages()[0];
}

// Code that anyone may replace is never loaded into a service that runs as root.
TEST(Loader, WorldWritablePluginsAreRefusedGroupWritableOnesWarned) {
  PluginHost host;
  host.Add("open.so", "id 1");
  host.Add("group.so", "id 2");
  host.Add("good.so", "id 3");
  chmod(host.PluginPath("open.so").c_str(), 0757);
  chmod(host.PluginPath("group.so").c_str(), 0775);
  host.Start();
  EXPECT_TRUE(host.Logged("error: plugin file " + host.PluginPath("open.so") +
                          " is writable by anyone; not loaded"));
  EXPECT_TRUE(host.Logged("warning: plugin file " + host.PluginPath("group.so") +
                          " is writable by its group"));
  EXPECT_TRUE(host.log().Lines("open.so", "load").empty()) << "refused before it runs any code";
  EXPECT_EQ(TableOrder(host).size(), 2u);
}

TEST(Loader, WorldWritableDirectoryIsRefusedWhole) {
  PluginHost host;
  host.Add("good.so", "id 1");
  chmod(host.PluginDir().c_str(), 0777);
  host.Start();
  EXPECT_TRUE(host.Logged("error: plugin directory " + host.PluginDir() +
                          " is writable by anyone; not loaded"));
  EXPECT_TRUE(TableOrder(host).empty());
}

TEST(Loader, LoadIsTimedAndTheRecordKeepsWhatLoadReported) {
  PluginHost host;
  host.Add("slow.so", "id 0xF0000000 loadDelayMs 250 mask0 0x11 mask8 0x99 acceptsRead 1");
  host.Start();
  ASSERT_EQ(CoreTestPeer::Plugins(host.core()).size(), 1u);
  const PluginRecord& plugin = CoreTestPeer::Plugins(host.core())[0];
  EXPECT_GE(plugin.loadTime, 240);
  EXPECT_LT(plugin.loadTime, 5000);
  EXPECT_EQ(plugin.info.pluginId, 0xF0000000u);
  EXPECT_EQ(plugin.info.interestMask[0], 0x11u);
  EXPECT_EQ(plugin.info.interestMask[8], 0x99u);
  EXPECT_EQ(plugin.info.acceptsRead, 1);
  ProbeLine load = host.log().Lines("slow.so", "load").at(0);
  EXPECT_EQ(load.Number("size"), TILO_LOAD_ARGS_SIZE);
  EXPECT_EQ(load.Number("version"), 2);
  EXPECT_EQ(load["core"], "1");
  EXPECT_EQ(load["callback"], "1");
}

}  // namespace
