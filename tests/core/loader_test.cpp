// Discovery and loading of plug-ins: what is tried, what is refused and with which message, and
// the order of the table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/core_test_peer.h"
#include "tests/support/plugin_host.h"

namespace {

// An unprivileged user ("nobody" on Debian), owner of the files that must be refused.
const uid_t kForeignUid = 65534;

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
  std::vector<std::string> calls;
  for (const ProbeLine& line : host.log().Lines(second, "")) {
    calls.push_back(line.what);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "unload"}))
      << "a duplicate gets its Unload before its library closes, and nothing else";
  EXPECT_LT(host.log().IndexOf(second, "unload"), host.log().IndexOf(first, "open"));
}

// The dynamic loader loads one file once, whatever name leads to it: a second name of a loaded
// plug-in (a symlink, as a plugins-available/ layout makes, or a hard link) is refused before
// any call, with an error naming both, and the plug-in that stays gets each call once, Unload
// last.
TEST(Loader, OneFileUnderTwoNamesIsLoadedOnce) {
  struct Case {
    const char* name;
    // Makes a.so and b.so in `dir` as two names of one probe library.
    void (*make)(PluginHost& host, const std::string& dir);
  } cases[] = {
      {"two symlinks to a file elsewhere",
       [](PluginHost& host, const std::string& dir) {
         std::string real = dir + "/../real.so";
         std::filesystem::copy_file(std::string(TILO_TEST_PLUGIN_DIR) + "/probe.so", real);
         std::filesystem::create_symlink(real, dir + "/a.so");
         std::filesystem::create_symlink(real, dir + "/b.so");
       }},
      {"a symlink beside its target",
       [](PluginHost& host, const std::string& dir) {
         host.Add("a.so");
         std::filesystem::create_symlink("a.so", dir + "/b.so");
       }},
      {"a hard link",
       [](PluginHost& host, const std::string& dir) {
         host.Add("a.so");
         std::filesystem::create_hard_link(dir + "/a.so", dir + "/b.so");
       }},
  };
  for (const Case& c : cases) {
    PluginHost host;
    const std::string dir = host.PluginDir();
    c.make(host, dir);
    for (const char* name : {"a", "b"}) {
      std::ofstream(dir + "/" + name + ".conf") << "id = 7\nacceptsWrite = 1\nmask1 = 0xFFFFFFFF\n";
    }
    host.Start();
    std::vector<std::string> table = TableOrder(host);
    ASSERT_EQ(table.size(), 1u) << c.name;
    const std::string kept = table[0];
    const std::string refused = kept == "a.so" ? "b.so" : "a.so";
    EXPECT_TRUE(host.Logged("error: plugin " + refused + " (" + dir + "/" + refused +
                            ") is the same library as plugin " + kept +
                            ", already loaded: one file under two names; not loaded"))
        << c.name;
    ASSERT_EQ(host.PostFrom(kept, TestEvent().Sender(0x10).Type(0x02).Class(1).Payload("after")),
              TILO_RESULT_DONE);
    ASSERT_TRUE(host.log().WaitFor([](const ProbeLine& line) {
      return line.what == "write" && line["text"] == "after";
    })) << c.name;
    EXPECT_TRUE(host.IsLoaded(kept)) << c.name;
    host.Stop();
    std::vector<std::string> calls;
    for (const ProbeLine& line : host.log().Lines("", "")) {
      if (line.what == "load" || line.what == "open" || line.what == "close" ||
          line.what == "unload") {
        calls.push_back(line.plugin + " " + line.what);
      }
    }
    EXPECT_EQ(calls, (std::vector<std::string>{kept + " load", kept + " open", kept + " close",
                                               kept + " unload"}))
        << c.name << "\n"
        << host.log().Dump();
    EXPECT_EQ(host.log().Lines("", "").back().what, "unload") << c.name << ": nothing after it";
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Load may start a thread of the plug-in's own that runs the plug-in's code; closing the
// duplicate's library under it would crash the service.
TEST(Loader, DuplicateWhoseLoadStartedAThreadIsUnloadedBeforeItsLibraryCloses) {
  PluginHost host;
  host.Add("t1.so", "id 7", "witness");
  host.Add("t2.so", "id 7", "witness");
  host.Start();
  ASSERT_EQ(TableOrder(host).size(), 1u);
  std::string kept = TableOrder(host)[0];
  std::string duplicate = kept == "t1.so" ? "t2.so" : "t1.so";
  EXPECT_TRUE(host.Logged("warning: plugin " + duplicate + " ID 0x00000007 already loaded"));
  EXPECT_EQ(ReadFile(host.PluginPath(duplicate) + ".calls"), "load\nunload\n");
  EXPECT_FALSE(host.IsLoaded(duplicate));
  host.Stop();
  EXPECT_EQ(ReadFile(host.PluginPath(kept) + ".calls"), "load\nopen\nclose\nunload\n");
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
  // The operator hears about a library that is no plug-in, and about every plug-in taken.
  EXPECT_TRUE(host.Logged("warning: plugin nolib.so exports no Load: not a plug-in, skipped"))
      << host.log().Dump();
  const std::vector<std::string> messages = host.Messages();
  EXPECT_THAT(messages, testing::Contains(testing::MatchesRegex(
                            "message: plugin good\\.so loaded: ID 0x00000001 in [0-9]+ ms")));
}

// Started with nothing to load, the service says why rather than running in silence.
TEST(Loader, EmptyOrMissingDirectoryLeavesTheTableEmptyWithAWarning) {
  PluginHost empty;
  std::ofstream(empty.PluginPath("readme.txt")) << "not a plug-in";
  empty.Start();
  EXPECT_TRUE(TableOrder(empty).empty());
  EXPECT_TRUE(empty.Logged("warning: plugin directory " + empty.PluginDir() +
                           " holds no plug-in (*.so): no plug-in loaded"));
  empty.Stop();

  PluginHost missing;
  std::filesystem::remove(missing.PluginDir());
  missing.Start();
  EXPECT_TRUE(TableOrder(missing).empty());
  EXPECT_TRUE(missing.Logged("warning: plugin directory " + missing.PluginDir() +
                             " does not exist: no plug-in loaded"));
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

bool RunningAsRoot() {
  return geteuid() == 0;
}

// A copy of the probe outside the plug-in directory, owned by an unprivileged user. Root only.
std::string ForeignCopy(PluginHost& host, const std::string& name) {
  std::string path = host.PluginDir() + "/../" + name;
  std::filesystem::copy_file(std::string(TILO_TEST_PLUGIN_DIR) + "/probe.so", path);
  chmod(path.c_str(), 0755);
  EXPECT_EQ(chown(path.c_str(), kForeignUid, kForeignUid), 0);
  return path;
}

// Files refused by the loader, each with one error line that names it and why; the loading goes
// on with the next file. Refused before Load unless the refusal rests on what Load reported; then
// Unload follows, and nothing else.
TEST(Loader, RefusedFilesAreNamedWithTheReasonAndGetNoOtherCall) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(PluginHost&, const std::string& path)> make;
    std::string reason;  // after "error: plugin ", with %s for the full path
    std::vector<std::string> calls;
  } cases[] = {
      {"fifo.so",
       false,
       [](PluginHost&, const std::string& path) { mkfifo(path.c_str(), 0644); },
       "file %s is not a regular file; not loaded",
       {}},
      {"device.so",
       false,
       [](PluginHost&, const std::string& path) { symlink("/dev/zero", path.c_str()); },
       "file %s is not a regular file; not loaded",
       {}},
      {"open.so",
       false,
       [](PluginHost& host, const std::string& path) {
         host.Add("open.so", "id 3");
         chmod(path.c_str(), 0777);
       },
       "file %s is writable by anyone; not loaded",
       {}},
      {"foreign.so",
       true,
       [](PluginHost& host, const std::string& path) {
         host.Add("foreign.so", "id 3");
         EXPECT_EQ(chown(path.c_str(), kForeignUid, kForeignUid), 0);
       },
       "file %s is owned by user 65534, neither root nor the service's user; not loaded",
       {}},
      {"link.so",
       true,
       [](PluginHost& host, const std::string& path) {
         symlink(ForeignCopy(host, "elsewhere.so").c_str(), path.c_str());
       },
       "file %s is owned by user 65534, neither root nor the service's user; not loaded",
       {}},
      {"zero.so",
       false,
       [](PluginHost& host, const std::string&) { host.Add("zero.so", "id 0"); },
       "zero.so ID 0x00000000 is reserved (no sender: it marks requests); not loaded",
       {"load", "unload"}},
      {"core.so",
       false,
       [](PluginHost& host, const std::string&) { host.Add("core.so", "id 0x80000000"); },
       "core.so ID 0x80000000 is reserved (the core's own); not loaded",
       {"load", "unload"}},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !RunningAsRoot()) {
      continue;
    }
    PluginHost host;
    std::string path = host.PluginPath(c.name);
    c.make(host, path);
    host.Add("good.so", "id 2");
    host.Start();
    std::string reason = c.reason;
    if (size_t at = reason.find("%s"); at != std::string::npos) {
      reason.replace(at, 2, path);
    }
    EXPECT_TRUE(host.Logged("error: plugin " + reason)) << c.name << "\n" << host.log().Dump();
    EXPECT_EQ(TableOrder(host), std::vector<std::string>{"good.so"}) << c.name;
    host.Stop();
    std::vector<std::string> calls;
    for (const ProbeLine& line : host.log().Lines(c.name, "")) {
      calls.push_back(line.what);
    }
    EXPECT_EQ(calls, c.calls) << c.name;
  }
  if (!RunningAsRoot()) {
    GTEST_SKIP() << "files of another user need root to make; only the other cases ran";
  }
}

// Runs setfacl with `spec` on `path`; false when the file system keeps no access control lists.
bool SetAcl(const std::string& spec, const std::string& path) {
  std::string command = "setfacl -m '" + spec + "' '" + path + "' 2>/dev/null";
  return system(command.c_str()) == 0;
}

// An access control list can let others write what the mode bits say only the owner may: an
// entry that grants write to a user or group other than root or the service's user counts as
// world write, for the plug-in, its settings file and the directory; the mask limits every entry.
// Write granted to root's group or the service's group is judged as the owning group's write bit
// is: a warning naming the group, and the plug-in loads.
TEST(Loader, AclEntryGrantingWriteToAnotherUserOrGroupIsRefusedAsWorldWrite) {
  if (system("command -v setfacl >/dev/null") != 0) {
    GTEST_SKIP() << "setfacl is missing (package acl, scripts/install-deps)";
  }
  // As root the service's group is root's too; a group of its own shows the two apart.
  const gid_t serviceGroup = RunningAsRoot() ? 4242 : getegid();
  const std::string service = std::to_string(serviceGroup);
  struct Case {
    const char* name;
    const char* target;  // "file", "settings" or "directory"
    std::string acl;
    std::string error;    // after "error: plugin ", %s for the path; empty when none
    std::string warning;  // after "warning: plugin ", likewise
    std::vector<std::string> table;
  } cases[] = {
      {"user",
       "file",
       "u:nobody:rw",
       "file %s is writable by user 65534 through its access control list; not loaded",
       "",
       {"good.so"}},
      {"group",
       "file",
       "g:65534:w",
       "file %s is writable by group 65534 through its access control list; not loaded",
       "",
       {"good.so"}},
      {"masked", "file", "u:nobody:rw,m::r-x", "", "", {"acl.so", "good.so"}},
      {"root", "file", "u:root:rw", "", "", {"acl.so", "good.so"}},
      {"read only", "file", "u:nobody:r-x,g:65534:r", "", "", {"acl.so", "good.so"}},
      {"root's group",
       "file",
       "g:0:rw",
       "",
       "file %s is writable by group 0 through its access control list",
       {"acl.so", "good.so"}},
      {"service's group",
       "file",
       "g:" + service + ":w",
       "",
       "file %s is writable by group " + service + " through its access control list",
       {"acl.so", "good.so"}},
      {"service's group beside another",
       "file",
       "g:" + service + ":w,g:65534:w",
       "file %s is writable by group 65534 through its access control list; not loaded",
       "",
       {"good.so"}},
      {"settings",
       "settings",
       "u:nobody:rw",
       "settings file %s is writable by user 65534 through its access control list; not used",
       "",
       {"acl.so", "good.so"}},
      {"settings of root's group",
       "settings",
       "g:0:rw",
       "",
       "settings file %s is writable by group 0 through its access control list",
       {"acl.so", "good.so"}},
      {"directory",
       "directory",
       "u:nobody:rwx",
       "directory %s is writable by user 65534 through its access control list; not loaded",
       "",
       {}},
      {"directory of the service's group",
       "directory",
       "g:" + service + ":rwx",
       "",
       "directory %s is writable by group " + service + " through its access control list",
       {"acl.so", "good.so"}},
  };
  const gid_t testGroup = getegid();
  ASSERT_EQ(setegid(serviceGroup), 0);
  for (const Case& c : cases) {
    PluginHost host;
    // The probe's ID is one of its settings; a plug-in whose settings file is refused must have
    // an ID of its own to load without it.
    const bool settings = std::string(c.target) == "settings";
    host.Add("acl.so", settings ? "" : "id 1", settings ? "host_user" : "probe");
    host.Add("good.so", "id 2");
    std::string target = host.PluginPath("acl.so");
    if (settings) {
      target = host.PluginDir() + "/acl.conf";
      std::ofstream(target) << "greeting = hello\n";
      chmod(target.c_str(), 0644);
    } else if (std::string(c.target) == "directory") {
      target = host.PluginDir();
    }
    if (!SetAcl(c.acl, target)) {
      setegid(testGroup);
      GTEST_SKIP() << "the temporary directory's file system keeps no access control lists";
    }
    host.Start();
    auto expected = [&](const std::string& level, std::string text) {
      if (size_t at = text.find("%s"); at != std::string::npos) {
        text.replace(at, 2, target);
      }
      return text.empty() ? text : level + ": plugin " + text;
    };
    const std::string error = expected("error", c.error);
    const std::string warning = expected("warning", c.warning);
    for (const std::string& line : {error, warning}) {
      if (!line.empty()) {
        EXPECT_TRUE(host.Logged(line)) << c.name << ": " << line;
      }
    }
    for (const std::string& message : host.Messages()) {
      bool named = !message.empty() && (message == error || message == warning);
      EXPECT_TRUE(named || message.find("access control list") == std::string::npos)
          << c.name << ": " << message;
      EXPECT_EQ(message.find("writable by its group"), std::string::npos)
          << c.name << ": the mask is not the group's own write";
    }
    std::vector<std::string> table = TableOrder(host);
    std::sort(table.begin(), table.end());
    EXPECT_EQ(table, c.table) << c.name;
    bool loaded = std::find(c.table.begin(), c.table.end(), "acl.so") != c.table.end();
    if (!settings) {
      EXPECT_EQ(host.log().Lines("acl.so", "load").empty(), !loaded)
          << c.name << ": refused before it runs any code";
    }
    host.Stop();
  }
  EXPECT_EQ(setegid(testGroup), 0);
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

// The directory's owner counts as the files' owners do, also where a symlink leads.
TEST(Loader, DirectoryOfAnotherUserIsRefusedWholeAlsoThroughASymlink) {
  if (!RunningAsRoot()) {
    GTEST_SKIP() << "a directory of another user needs root to make";
  }
  for (bool linked : {false, true}) {
    PluginHost host;
    host.Add("good.so", "id 1");
    std::string directory = host.PluginDir();
    if (linked) {
      directory = host.PluginDir() + "-real";
      std::filesystem::rename(host.PluginDir(), directory);
      std::filesystem::create_directory_symlink(directory, host.PluginDir());
    }
    ASSERT_EQ(chown(directory.c_str(), kForeignUid, kForeignUid), 0);
    host.Start();
    EXPECT_TRUE(host.Logged("error: plugin directory " + host.PluginDir() +
                            " is owned by user 65534, neither root nor the service's user; "
                            "not loaded"))
        << linked;
    EXPECT_TRUE(TableOrder(host).empty()) << linked;
  }
}

TEST(Loader, LoadIsTimedAndTheRecordKeepsWhatLoadReported) {
  PluginHost host;
  host.Add("slow.so", "id 0xF0000000 loadDelayMs 250 mask0 0x11 mask8 0x99 acceptsRead 1");
  host.Start();
  ASSERT_EQ(CoreTestPeer::Plugins(host.core()).size(), 1u);
  const PluginRow& plugin = *CoreTestPeer::Plugins(host.core())[0];
  EXPECT_GE(plugin.loadTime, 240);
  EXPECT_LT(plugin.loadTime, 5000);
  EXPECT_EQ(plugin.route.info.pluginId, 0xF0000000u);
  EXPECT_EQ(plugin.route.info.interestMask[0], 0x11u);
  EXPECT_EQ(plugin.route.info.interestMask[8], 0x99u);
  EXPECT_EQ(plugin.route.info.acceptsRead, 1);
  ProbeLine load = host.log().Lines("slow.so", "load").at(0);
  EXPECT_EQ(load.Number("size"), TILO_LOAD_ARGS_SIZE);
  EXPECT_EQ(load.Number("version"), 2);
  EXPECT_EQ(load["core"], "1");
  EXPECT_EQ(load["callback"], "1");
}

}  // namespace
