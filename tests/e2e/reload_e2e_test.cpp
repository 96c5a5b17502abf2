// The reload through the real service: SIGHUP (what `systemctl reload` sends) brings the plug-in
// table to what the plug-in directory holds, row by row, while the other plug-ins run on.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/probe_log.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::seconds;

// A service in the foreground over its own plug-in directory. Files are put in place the way an
// operator's install does it: written beside, then renamed over the old name, never written into
// a library the service has loaded.
class ReloadTest : public ::testing::Test {
 protected:
  ReloadTest() {
    std::filesystem::create_directory(m_plugins);
    std::filesystem::create_directory(m_staging);
  }
  ~ReloadTest() override {
    if (m_service) {
      kill(m_service->pid(), SIGTERM);
      m_service->Wait(seconds(30));
    }
  }

  void Start(const std::string& mode = "-f") {
    m_service = std::make_unique<ChildProcess>(ChildOptions(m_server, {m_server, mode}));
    if (mode == "-d") {
      ASSERT_TRUE(m_service->WaitForStdout("press any key", seconds(20))) << m_service->Stderr();
    } else {
      m_service->CloseStdin();
      ASSERT_TRUE(m_service->WaitForStderr("Successfully started", seconds(20)))
          << m_service->Stderr();
    }
  }
  // Installs `name` (a copy of `binary` with `config`) into the plug-in directory by a rename.
  void Put(const std::string& name, const std::string& config,
           const std::string& binary = "probe") {
    InstallTestPlugin(m_staging, name, config, binary);
    for (const std::string& file : {name, name.substr(0, name.size() - 3) + ".conf"}) {
      if (std::filesystem::exists(m_staging + "/" + file)) {
        std::filesystem::rename(m_staging + "/" + file, m_plugins + "/" + file);
      }
    }
  }
  // Sends SIGHUP and returns the reload's summary line once it is logged.
  std::string Reload() {
    const size_t before = Summaries().size();
    EXPECT_EQ(kill(m_service->pid(), SIGHUP), 0);
    EXPECT_TRUE(ProbeLog::WaitUntil([&] { return Summaries().size() > before; }))
        << m_service->Stderr();
    std::vector<std::string> lines = Summaries();
    return lines.empty() ? "" : lines.back();
  }
  std::vector<std::string> Summaries() {
    std::vector<std::string> lines;
    std::string text = m_service->Stderr();
    std::regex summary("reload: [^\\n]*");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), summary);
         it != std::sregex_iterator(); ++it) {
      lines.push_back(it->str());
    }
    return lines;
  }
  void Stop() {
    kill(m_service->pid(), SIGTERM);
    EXPECT_EQ(m_service->Wait(seconds(30)), 0) << m_service->Stderr();
    m_service.reset();
  }

  TempDir m_dir;
  std::string m_server = InstallServer(m_dir.path());
  std::string m_plugins = m_dir.Path("plugins");
  std::string m_staging = m_dir.Path("staging");
  ProbeLog m_log{m_plugins + "/probe.log"};
  std::unique_ptr<ChildProcess> m_service;
};

// Add, remove and replace (by a new file and by new settings), one reload each, while a.so runs
// throughout and is never closed.
TEST_F(ReloadTest, AddsRemovesAndReplacesPlugInsWhileTheOthersRunOn) {
  Put("a.so", "id 0x20");
  Start();

  Put("b.so", "id 0x21");
  EXPECT_EQ(Reload(), "reload: 1 added, 0 removed, 0 replaced, 0 refused");
  EXPECT_EQ(m_log.Lines("b.so", "open").size(), 1u) << m_log.Dump();
  // The new plug-in gets the module status published again, which lists it.
  EXPECT_TRUE(m_log.WaitFor([](const ProbeLine& line) {
    return line.plugin == "b.so" && line.what == "ioctl" &&
           line["text"].find("b.so") != std::string::npos;
  })) << m_log.Dump();

  // A new build of b.so: another binary under the same name. Its code really runs (the witness
  // keeps its own record of its calls), the old one got Close and Unload.
  Put("b.so", "id 0x21", "witness");
  EXPECT_EQ(Reload().rfind("reload: 0 added, 0 removed, 1 replaced, 0 refused", 0), 0u);
  EXPECT_EQ(m_log.Lines("b.so", "close").size(), 1u) << m_log.Dump();
  EXPECT_EQ(m_log.Lines("b.so", "unload").size(), 1u) << m_log.Dump();
  std::ifstream calls(m_plugins + "/b.so.calls");
  std::string first;
  EXPECT_TRUE(std::getline(calls, first) && first.rfind("load", 0) == 0) << first;

  // New settings for a.so: replaced, its new Load reads them.
  Put("c.so", "id 0x22");
  std::ofstream(m_plugins + "/a.conf.new") << "id = 0x23\n";
  std::filesystem::rename(m_plugins + "/a.conf.new", m_plugins + "/a.conf");
  EXPECT_EQ(Reload().rfind("reload: 1 added, 0 removed, 1 replaced, 0 refused", 0), 0u);
  EXPECT_NE(m_service->Stderr().find("plugin a.so loaded: ID 0x00000023"), std::string::npos)
      << m_service->Stderr();

  std::filesystem::remove(m_plugins + "/c.so");
  EXPECT_EQ(Reload(), "reload: 0 added, 1 removed, 0 replaced, 0 refused");
  EXPECT_EQ(m_log.Lines("c.so", "unload").size(), 1u) << m_log.Dump();
  EXPECT_EQ(Reload(), "reload: 0 added, 0 removed, 0 replaced, 0 refused") << "nothing changed";
  Stop();
}

// A new version that would not load leaves the old one running, with an error line; a new file
// that is not a plug-in is refused as at the start.
TEST_F(ReloadTest, ABrokenNewVersionLeavesTheOldOneRunning) {
  Put("a.so", "id 0x20");
  Start();
  std::ofstream(m_staging + "/a.so") << "not a library";
  std::filesystem::permissions(m_staging + "/a.so", std::filesystem::perms(0755));
  std::filesystem::rename(m_staging + "/a.so", m_plugins + "/a.so");
  EXPECT_EQ(Reload(), "reload: 0 added, 0 removed, 0 replaced, 1 refused");
  EXPECT_NE(m_service->Stderr().find("reload: plugin a.so changed, but it "), std::string::npos)
      << m_service->Stderr();
  EXPECT_TRUE(m_log.Lines("a.so", "close").empty()) << "the old one runs on\n" << m_log.Dump();
  Stop();
  EXPECT_EQ(m_log.Lines("a.so", "close").size(), 1u) << "closed by the stop";
}

// A plug-in directory that has gone (moved away for a moment) takes no plug-in out: the reload
// changes nothing and says why. A replacement whose new Load reports an ID another plug-in
// holds counts as removed and refused, and names no events missed.
TEST_F(ReloadTest, AVanishedDirectoryChangesNothingAndAFailedReplacementCountsAsRemoved) {
  Put("a.so", "id 0x20");
  Put("b.so", "id 0x21");
  Start();
  std::filesystem::rename(m_plugins, m_dir.Path("plugins.away"));
  EXPECT_EQ(Reload(), "reload: plugin directory " + m_plugins +
                          " does not exist; nothing reloaded, the plug-ins loaded stay");
  std::filesystem::rename(m_dir.Path("plugins.away"), m_plugins);
  EXPECT_TRUE(m_log.Lines("", "close").empty()) << m_log.Dump();
  EXPECT_EQ(Reload(), "reload: 0 added, 0 removed, 0 replaced, 0 refused");

  std::ofstream(m_plugins + "/b.conf.new") << "id = 0x20\n";
  std::filesystem::rename(m_plugins + "/b.conf.new", m_plugins + "/b.conf");
  EXPECT_EQ(Reload(), "reload: 0 added, 1 removed, 0 replaced, 1 refused");
  // The old one's Unload, and the new one's: refused after its Load, it gets Unload as at start.
  EXPECT_EQ(m_log.Lines("b.so", "unload").size(), 2u) << m_log.Dump();
  EXPECT_TRUE(m_log.Lines("a.so", "close").empty()) << m_log.Dump();
  Stop();
}

// A poster posts without pause while plug-ins come and go: its receiver, loaded throughout, gets
// every event answered 0. Twenty reloads in a row end, and the stop after them is clean.
TEST_F(ReloadTest, ReloadsWhilePostingLoseNothingForThePlugInsLoadedThroughout) {
  Put("poster.so", "id 0x50 poster 1 posterNoPause 1");
  Put("rx.so", "id 0x60 acceptsWrite 1 mask1 0xFFFFFFFF mask5 0xFF countWrites 1");
  Start();
  for (int round = 0; round < 10; ++round) {
    Put("extra.so", "id 0x70 acceptsWrite 1 mask1 0xFFFFFFFF");
    EXPECT_EQ(Reload(), "reload: 1 added, 0 removed, 0 replaced, 0 refused");
    std::filesystem::remove(m_plugins + "/extra.so");
    EXPECT_EQ(Reload(), "reload: 0 added, 1 removed, 0 replaced, 0 refused");
  }
  for (int storm = 0; storm < 20; ++storm) {
    kill(m_service->pid(), SIGHUP);
  }
  EXPECT_TRUE(m_service->WaitForStderr("reload: ", seconds(20)));
  Stop();
  ProbeLine posted = m_log.Lines("poster.so", "poster-end").at(0);
  EXPECT_EQ(m_log.Lines("rx.so", "write-count").at(0).Number("n"), posted.Number("accepted"))
      << m_log.Dump();
  EXPECT_EQ(m_log.Lines("poster.so", "close").size(), 1u);
}

// core.xml is read again: throttling switched off in the file reaches the plug-ins as the
// settings notice, and the file is rewritten in its normal form.
TEST_F(ReloadTest, ReadsCoreXmlAgain) {
  Put("a.so", "id 0x20");
  Start();
  auto settingsNotice = [&](const char* throttling) {
    return m_log.WaitFor([&](const ProbeLine& line) {
      return line.plugin == "a.so" && line.what == "ioctl" &&
             line["text"].find("<Memory_ID=") != std::string::npos &&
             line["text"].find(std::string("Throttling=\"") + throttling + "\"") !=
                 std::string::npos;
    });
  };
  ASSERT_TRUE(settingsNotice("1")) << m_log.Dump();
  std::ofstream(m_dir.Path("core.xml.new"))
      << "<?xml version=\"1.0\" ?>\n<Korvo Delta=\"0\">\n"
         "    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</Korvo>\n";
  std::filesystem::rename(m_dir.Path("core.xml.new"), m_dir.Path("core.xml"));
  EXPECT_EQ(Reload(), "reload: 0 added, 0 removed, 0 replaced, 0 refused");
  EXPECT_TRUE(settingsNotice("0")) << m_log.Dump();
  Stop();
}

// Console mode reloads on SIGHUP too.
TEST_F(ReloadTest, ConsoleModeReloadsOnSighup) {
  Put("a.so", "id 0x20");
  Start("-d");
  Put("b.so", "id 0x21");
  EXPECT_EQ(Reload(), "reload: 1 added, 0 removed, 0 replaced, 0 refused");
  m_service->WriteStdin("x");
  EXPECT_EQ(m_service->Wait(seconds(30)), 0) << m_service->Stderr();
  m_service.reset();
  EXPECT_EQ(m_log.Lines("b.so", "unload").size(), 1u) << m_log.Dump();
}

}  // namespace
