// core.xml in a directory the service cannot write: the save fails, the settings notice is still
// published, and the value read stays in force. Needs a read-only mount, hence the sandbox (as
// root, permissions alone would not stop the write).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/probe_log.h"
#include "tests/support/syslog_sandbox.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A file that cannot be opened yields an empty string, which never equals original, so the last
// check also catches a missing core.xml.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SettingsEndToEnd, ReadOnlyDirectoryKeepsTheValueReadAndStillPublishesIt) {
  // The mounts below need a private mount namespace; without one the test is skipped, not failed.
  if (!SyslogSandboxUnavailableReason().empty()) {
    GTEST_SKIP() << "no private mounts here: " << SyslogSandboxUnavailableReason();
  }
  TempDir dir;
  TempDir writable;
  std::string server = InstallServer(dir.path());
  std::filesystem::create_directory(dir.Path("plugins"));
  const std::string original = "<Korvo><Memory Throttling=\"0\" /></Korvo>";
  std::ofstream(dir.Path("core.xml")) << original;
  InstallTestPlugin(writable.path(), "rx.so",
                    "id 0x12 acceptsWrite 1 mask2 0xFFFFFFFF mask6 0xFFFFFFFF");
  // The bind mount of the directory onto itself comes first, because its read-only flag only takes
  // effect through a later remount of that bind.
  ASSERT_EQ(mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
            0);
  // Mounted after the read-only remount, so the writable directory lies on top of it at plugins
  // and the plug-ins can still write probe.log there.
  ASSERT_EQ(mount(writable.path().c_str(), dir.Path("plugins").c_str(), nullptr, MS_BIND, nullptr),
            0);

  ProbeLog log(writable.Path("probe.log"));
  {
    ChildProcess service(ChildOptions(server, {server, "-d"}));
    // Two ioctl notices are awaited, and the second one is the one checked below.
    EXPECT_TRUE(log.WaitForCount("rx.so", "ioctl", 2)) << log.Dump() << service.Stderr();
    std::this_thread::sleep_for(milliseconds(1500));
    service.WriteStdin("\n");
    EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
  }
  // Unmounted in the reverse order of mounting, plugins first, so that TempDir can remove both
  // directories.
  umount2(dir.Path("plugins").c_str(), MNT_DETACH);
  umount2(dir.path().c_str(), MNT_DETACH);

  std::vector<ProbeLine> notices = log.Lines("rx.so", "ioctl");
  ASSERT_GE(notices.size(), 2u);
  // The published notice still carries the Throttling="0" read from the file, although the save
  // failed.
  EXPECT_EQ(notices[1]["text"],
            "<?xml_?><Korvo_Delta=\"0\"><Memory_ID=\"-2147483648\"_Throttling=\"0\"_/></Korvo>");
  EXPECT_TRUE(log.Lines("rx.so", "write").empty()) << "throttling stays disabled\n" << log.Dump();
  // The failed save leaves the file byte for byte as written before the start.
  EXPECT_EQ(ReadFile(dir.Path("core.xml")), original);
}

}  // namespace
