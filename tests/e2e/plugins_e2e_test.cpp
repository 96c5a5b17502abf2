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

  // Every Close before any Unload; every loaded plug-in got both.
  std::vector<ProbeLine> lines = log.Lines();
  int lastClose = -1;
  int firstUnload = static_cast<int>(lines.size());
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].what == "close") {
      lastClose = i;
    } else if (lines[i].what == "unload" && firstUnload == static_cast<int>(lines.size())) {
      firstUnload = i;
    }
  }
  EXPECT_LT(lastClose, firstUnload) << log.Dump();
  EXPECT_EQ(log.Lines("", "close").size(), 4u) << log.Dump();
  EXPECT_EQ(log.Lines("", "unload").size(), 4u) << log.Dump();
  EXPECT_EQ(log.Lines("spammer.so", "late-post").at(0).Number("result"), 1);
}

}  // namespace
