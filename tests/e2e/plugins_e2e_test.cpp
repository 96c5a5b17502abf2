// Plug-ins loaded and routed by the real executable in the foreground: the loader's messages on
// standard error, the order and threads of the calls, and events travelling between plug-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/probe_log.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::seconds;

TEST(PluginsEndToEnd, LoadRouteAndStopThroughTheService) {
  TempDir dir;
  std::string server = InstallServer(dir.path());
  std::string plugins = dir.Path("plugins");
  std::filesystem::create_directory(plugins);
  InstallTestPlugin(plugins, "dup1.so", "id 7");
  InstallTestPlugin(plugins, "dup2.so", "id 7");
  InstallTestPlugin(plugins, "bad.so", "id 8 loadError 5");
  InstallTestPlugin(plugins, "front.so", "id 0x60000 loadIoctl 1");
  InstallTestPlugin(plugins, "spammer.so", "id 0x10 poster 1");
  InstallTestPlugin(plugins, "rx.so", "id 0x11 acceptsWrite 1 mask1 0xFFFFFFFF");
  InstallTestPlugin(plugins, "bare.so", "id 0x12", "probe_load_only");
  std::ofstream(dir.Path("plugins/junk.so")) << "not a library";
  ProbeLog log(plugins + "/probe.log");

  ChildProcess service(ChildOptions(server, {server, "-d"}));
  ASSERT_TRUE(service.WaitForStdout("press any key", seconds(20))) << service.Stderr();
  ASSERT_TRUE(log.WaitForCount("rx.so", "write", 3)) << log.Dump();
  service.WriteStdin("\n");
  ASSERT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();

  std::string errors = service.Stderr();
  EXPECT_NE(errors.find("Error: plugin bad.so load returned 0 error 5"), std::string::npos)
      << errors;
  std::vector<ProbeLine> loads = log.Lines("", "load");
  std::string second;
  for (const ProbeLine& load : loads) {
    if (load.plugin == "dup1.so" || load.plugin == "dup2.so") {
      second = load.plugin;  // the later of the two
    }
  }
  EXPECT_NE(errors.find("Warning: plugin " + second + " ID 0x00000007 already loaded"),
            std::string::npos)
      << errors;

  // The plug-in with ID 0x60000 is opened first, on the main thread; its load-time IOCTL ran on
  // another thread.
  std::vector<ProbeLine> opens = log.Lines("", "open");
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens[0].plugin, "front.so");
  for (const ProbeLine& open : opens) {
    EXPECT_TRUE(open.OnMainThread()) << open.plugin;
  }
  EXPECT_FALSE(log.Lines("front.so", "load-ioctl").at(0).OnMainThread());

  // Events from the spammer's own thread reached rx through Write.
  ProbeLine write = log.Lines("rx.so", "write").at(0);
  EXPECT_EQ(write["text"], "spam");
  EXPECT_EQ(write.Number("sender"), 0x10);

  // Every Close before any Unload; every loaded plug-in got both. The refused duplicate got
  // only its Unload, at load.
  std::vector<ProbeLine> lines = log.Lines();
  int lastClose = -1;
  int firstUnload = static_cast<int>(lines.size());
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].what == "close") {
      lastClose = i;
    } else if (lines[i].what == "unload" && lines[i].plugin != second &&
               firstUnload == static_cast<int>(lines.size())) {
      firstUnload = i;
    }
  }
  EXPECT_LT(lastClose, firstUnload) << log.Dump();
  EXPECT_EQ(log.Lines("", "close").size(), 4u) << log.Dump();
  EXPECT_EQ(log.Lines("", "unload").size(), 5u) << log.Dump();
  EXPECT_TRUE(log.Lines(second, "close").empty()) << log.Dump();
  EXPECT_LT(log.IndexOf(second, "unload"), log.IndexOf("front.so", "open")) << log.Dump();
  EXPECT_EQ(log.Lines("spammer.so", "late-post").at(0).Number("result"), 1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// File names are bytes: an install directory in UTF-8 and a plug-in whose name is no UTF-8 at
// all, under the "C" locale, reach the file system, the status document and the log unchanged.
TEST(PluginsEndToEnd, NonAsciiInstallDirectoryAndPluginNamePassThroughAsBytes) {
  TempDir dir;
  std::string install = dir.Path("svc-\xC3\xA9");
  std::filesystem::create_directory(install);
  std::string server = InstallServer(install);
  std::string plugins = install + "/plugins";
  std::filesystem::create_directory(plugins);
  std::string plugin = plugins + "/\xFF.so";
  InstallTestPlugin(plugins, "\xFF.so", "id 0x10", "witness");
  std::filesystem::permissions(plugin, std::filesystem::perms(0775));  // for a log line
  const std::string settings = "<Korvo><Memory Throttling=\"0\" /></Korvo>";
  std::ofstream(install + "/core.xml") << settings;

  ChildOptions options(server, {server, "-d"});
  options.extra_env = {"LC_ALL=C", "LANG=C"};
  ChildProcess service(options);
  ASSERT_TRUE(service.WaitForStdout("press any key", seconds(20))) << service.Stderr();
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return std::filesystem::exists(plugin + ".status"); }))
      << "the plug-in was not loaded\n"
      << service.Stderr();
  service.WriteStdin("\n");
  ASSERT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();

  std::string status = ReadFile(plugin + ".status");
  EXPECT_NE(status.find("<Plugin Filename=\"tiloserver\" Opened=\"1\""), std::string::npos)
      << status;
  EXPECT_NE(status.find("<Plugin Filename=\"\xFF.so\" Opened=\"1\""), std::string::npos) << status;
  std::string rewritten = ReadFile(install + "/core.xml");
  EXPECT_NE(rewritten, settings) << "core.xml was neither read nor written where it is";
  EXPECT_NE(rewritten.find("Throttling=\"0\""), std::string::npos) << rewritten;
  EXPECT_NE(service.Stderr().find("Warning: plugin file " + plugin + " is writable by its group"),
            std::string::npos)
      << service.Stderr();
}

// A caller of exec may give any program name; one that PATH does not have says nothing about
// where the service is installed, and the current directory is no better guess.
TEST(PluginsEndToEnd, BareProgramNameNotOnPathFindsTheInstalledExecutable) {
  TempDir dir;
  // A copy, not a symlink: the file the kernel runs is what the service finds then.
  std::string server = dir.Path("tiloserver");
  std::filesystem::copy_file(TILOSERVER_PATH, server);
  std::filesystem::create_directory(dir.Path("plugins"));
  InstallTestPlugin(dir.Path("plugins"), "home.so", "id 0x10");
  std::string elsewhere = dir.Path("elsewhere");
  std::filesystem::create_directories(elsewhere + "/plugins");
  InstallTestPlugin(elsewhere + "/plugins", "stray.so", "id 0x11");
  ProbeLog home(dir.Path("plugins/probe.log"));

  ChildOptions options(server, {"tiloserver", "-d"});
  options.cwd = elsewhere;
  options.extra_env = {"PATH=" + dir.Path("nowhere")};
  ChildProcess service(options);
  ASSERT_TRUE(service.WaitForStdout("press any key", seconds(20))) << service.Stderr();
  service.WriteStdin("\n");
  ASSERT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();

  EXPECT_EQ(home.Callers("open"), std::vector<std::string>{"home.so"}) << home.Dump();
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/plugins/probe.log"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("core.xml")));
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/core.xml"));
  EXPECT_NE(service.Stderr().find("Warning: program name \"tiloserver\" is not found through PATH; "
                                  "running " +
                                  server),
            std::string::npos)
      << service.Stderr();
}

}  // namespace
