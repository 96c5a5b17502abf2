/*
 * Tests the reading and the atomic rewrite of the settings file against real files, each case in a
 * fresh TempDir. The reading tables either write content or make a special node at core.xml, then
 * call ReadSettingsFile and compare the enabled flag and the exact warning phrase. The save tests
 * compare the written bytes with kEnabledFile or kDisabledFile. They count the directory's entries
 * or hidden names to show that no temporary file stays, and they check owner, group, mode and
 * links with lstat. The steps marked "needs root" call chown, lchown or mknod and fail without
 * that privilege.
 */
#include "monitor/settings_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "monitor/documents.h"
#include "tests/support/temp_dir.h"

namespace {

// Reads the whole file so written forms can be compared byte for byte with the expected constants.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The exact bytes SaveDocumentAtomically is expected to write for SettingsDocument(true): a
// declaration, the root, one Memory element indented four spaces, and the closing tag, each line
// ending in a newline.
const char kEnabledFile[] =
    "<?xml ?>\n<Korvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Korvo>\n";
// The same form with Throttling="0", expected after SettingsDocument(false).
const char kDisabledFile[] =
    "<?xml ?>\n<Korvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</Korvo>\n";

// Every content that does not say plainly what is in force comes with a problem for the warning.
TEST(SettingsFile, ThrottlingValueIsReadAsTinyXmlReadsIntegers) {
  // Each row pairs a content with the flag and the warning phrase. Only 0 disables, so "7" enables
  // silently. Leading blanks and a sign are read without a warning (" -2", "+0", "-0"). Trailing
  // text is read with a warning ("0x10" gives 0). The decoded &#10; is shown escaped as \x0A. The
  // root's name is not checked, the first of two Memory elements wins, and a Memory element below
  // a direct child is not found.
  struct Case {
    const char* content;  // null: no file
    bool enabled;
    const char* problem;  // "" when there is nothing to warn about
  } cases[] = {
      {nullptr, true, ""},
      {"<Korvo><Memory Throttling=\"0\" /></Korvo>", false, ""},
      {"<Korvo><Memory Throttling=\"7\" /></Korvo>", true, ""},
      {"<Korvo><Memory Throttling=\"1abc\" /></Korvo>", true, "has Throttling=\"1abc\", read as 1"},
      {"<Korvo><Memory Throttling=\"0abc\" /></Korvo>", false,
       "has Throttling=\"0abc\", read as 0"},
      {"<Korvo><Memory Throttling=\"abc\" /></Korvo>", true,
       "has Throttling=\"abc\", which is not a number"},
      {"<Korvo><Memory Throttling=\"off\" /></Korvo>", true,
       "has Throttling=\"off\", which is not a number"},
      {"<Korvo><Memory Throttling=\"\" /></Korvo>", true,
       "has Throttling=\"\", which is not a number"},
      {"<Korvo><Memory Throttling=\"0x10\" /></Korvo>", false,
       "has Throttling=\"0x10\", read as 0"},
      {"<Korvo><Memory Throttling=\" -2\" /></Korvo>", true, ""},
      // Out of int's range is not a number, never a wrapped value ("%d" reads 2^32 as 0).
      {"<Korvo><Memory Throttling=\"4294967296\" /></Korvo>", true,
       "has Throttling=\"4294967296\", which is not a number"},
      {"<Korvo><Memory Throttling=\"-4294967296\" /></Korvo>", true,
       "has Throttling=\"-4294967296\", which is not a number"},
      {"<Korvo><Memory Throttling=\"2147483648\" /></Korvo>", true,
       "has Throttling=\"2147483648\", which is not a number"},
      {"<Korvo><Memory Throttling=\"-2147483649\" /></Korvo>", true,
       "has Throttling=\"-2147483649\", which is not a number"},
      {"<Korvo><Memory Throttling=\"184467440737095516160\" /></Korvo>", true,
       "has Throttling=\"184467440737095516160\", which is not a number"},
      {"<Korvo><Memory Throttling=\"4294967296abc\" /></Korvo>", true,
       "has Throttling=\"4294967296abc\", which is not a number"},
      {"<Korvo><Memory Throttling=\"2147483647\" /></Korvo>", true, ""},
      {"<Korvo><Memory Throttling=\"-2147483648\" /></Korvo>", true, ""},
      {"<Korvo><Memory Throttling=\"+0\" /></Korvo>", false, ""},
      {"<Korvo><Memory Throttling=\"-0\" /></Korvo>", false, ""},
      {"<Korvo><Memory Throttling=\"&#10;no\" /></Korvo>", true,
       "has Throttling=\"\\x0Ano\", which is not a number"},
      {"<Korvo><Memory /></Korvo>", true, "has no Throttling attribute in its Memory element"},
      {"<Korvo><Memory Throttling=\"0\"></Korvo>", true,  // not well-formed
       "is not well-formed XML (line 1, column 31: Error reading end tag.)"},
      {"<Other Delta=\"5\"><Memory Throttling=\"0\" /></Other>", false, ""},
      {"<Korvo><Other /><Memory Throttling=\"0\" /><Memory Throttling=\"1\" /></Korvo>", false, ""},
      {"<Korvo><Inner><Memory Throttling=\"0\" /></Inner></Korvo>", true,
       "has no Memory element in its first element"},
      {"<!-- nothing -->", true, "has no element"},
      {"", true, "is empty"},
      {"<Korvo>\r\n<Memory\rThrottling=\"0\"\r\n/></Korvo>", false, ""},
  };
  // A fresh TempDir per case keeps one case's file from reaching the next. A null content makes no
  // file, which checks the missing-file rule: enabled, with no problem.
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.Path("core.xml");
    if (c.content != nullptr) {
      // The temporary ofstream writes and closes the file at the end of the statement, before it
      // is read.
      std::ofstream(path) << c.content;
    }
    SettingsReading reading = ReadSettingsFile(path);
    // The table has no names, so the content itself identifies a failing case.
    EXPECT_EQ(reading.enabled, c.enabled) << (c.content ? c.content : "(no file)");
    EXPECT_EQ(reading.problem, c.problem) << (c.content ? c.content : "(no file)");
  }
}

// Files that are not settings files, or not sane ones: refused without blocking and without
// allocating what they claim to hold, with throttling enabled and a problem that says why.
TEST(SettingsFile, OnlyARegularFileOfSaneSizeAndNestingIsParsed) {
  // The phrase embeds kMaxSettingsBytes in decimal: 64 * 1024 = 65536.
  const std::string tooLarge = "is larger than the 65536 bytes a settings file may have";
  // A valid file that disables throttling. A row expecting enabled=false therefore proves that the
  // content was parsed and not refused.
  const std::string value = "<Korvo><Memory Throttling=\"0\" /></Korvo>";
  // Wraps one Memory element in `depth` nested <a> elements, which gives depth + 1 elements in
  // all. With depth 255 that is exactly 256, kMaxSettingsElements, so the file is parsed, but
  // Memory is not a direct child of the first element.
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
      text += "<a>";
    }
    text += "<Memory Throttling=\"0\" />";
    for (int i = 0; i < depth; ++i) {
      text += "</a>";
    }
    return text;
  };
  // `make` builds the node at the path. `problem` is a std::string so that a row can append
  // strerror's text. The FIFO row has no writer, so a blocking open would hang the test.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool enabled;
    std::string problem;
  } cases[] = {
      {"directory", [](const std::string& path) { mkdir(path.c_str(), 0755); }, true,
       "is a directory, not a regular file"},
      {"FIFO without a writer", [](const std::string& path) { mkfifo(path.c_str(), 0644); }, true,
       "is a FIFO, not a regular file"},
      {"sparse file of 64 GiB",
       [](const std::string& path) {
         // A valid, disabling content that only its size must cause to be refused.
         std::ofstream(path) << "<Korvo><Memory Throttling=\"0\" /></Korvo>";
         // off_t{64} << 30 is 68719476736 bytes. The shift is done in off_t so it does not
         // overflow int, and truncate extends the file sparsely without writing that much.
         ASSERT_EQ(truncate(path.c_str(), off_t{64} << 30), 0);
       },
       true, tooLarge},
      {"one byte over the limit",
       [&](const std::string& path) {
         // value plus padding is 65537 bytes. The trailing spaces after the root keep the file
         // well-formed, so only its size decides.
         std::ofstream(path) << value << std::string(kMaxSettingsBytes + 1 - value.size(), ' ');
       },
       true, tooLarge},
      {"exactly at the limit",
       [&](const std::string& path) {
         // Exactly 65536 bytes is still read, so the limit is inclusive, and throttling comes out
         // disabled.
         std::ofstream(path) << value << std::string(kMaxSettingsBytes - value.size(), ' ');
       },
       false, ""},
      {"elements nested to the limit",
       [&](const std::string& path) { std::ofstream(path) << nested(kMaxSettingsElements - 1); },
       true, "has no Memory element in its first element"},
      {"8000 nested elements",
       [&](const std::string& path) { std::ofstream(path) << nested(8000); }, true,
       "has more than 256 elements"},
      {"symbolic link to a directory", [](const std::string& path) { symlink("/", path.c_str()); },
       true, "is a directory, not a regular file"},
      {"character device", [](const std::string& path) { symlink("/dev/null", path.c_str()); },
       true, "is a character device, not a regular file"},
      {"symbolic link loop", [](const std::string& path) { symlink(path.c_str(), path.c_str()); },
       true, std::string("cannot be opened: ") + strerror(ELOOP)},
  };
  // The link rows show that kinds are judged after following links. A link to / is reported as a
  // directory and a link to /dev/null as a character device. A link to itself fails at open with
  // ELOOP, reported with strerror's text.
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.Path("core.xml");
    // An ASSERT inside a make lambda returns only from that lambda, so the read below still runs
    // and its checks report the failure too.
    c.make(path);
    SettingsReading reading = ReadSettingsFile(path);
    EXPECT_EQ(reading.enabled, c.enabled) << c.name;
    EXPECT_EQ(reading.problem, c.problem) << c.name;
  }
}

// The old file has another root and an extra attribute, so the expected bytes show the rewrite is
// printed from the document alone, not an edit of the old text.
TEST(SettingsFile, SaveWritesTheFourLineFormAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.Path("core.xml");
  std::ofstream(path) << "<Other><Memory Throttling=\"0\" Extra=\"x\" /></Other>";
  ASSERT_TRUE(SaveDocumentAtomically(SettingsDocument(false), path));
  EXPECT_EQ(ReadFile(path), kDisabledFile);
  ASSERT_TRUE(SaveDocumentAtomically(SettingsDocument(true), path));
  EXPECT_EQ(ReadFile(path), kEnabledFile);
  // Counting every entry, not just hidden ones, shows that both rewrites left nothing beside
  // core.xml.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "core.xml");
    EXPECT_EQ(std::filesystem::status(entry).permissions(), std::filesystem::perms(0644));
  }
  EXPECT_EQ(entries, 1);
}

// Covers two failures: a directory at the path cannot be replaced, and a missing parent directory
// leaves nowhere to create the temporary file.
TEST(SettingsFile, FailedSaveLeavesTheOldFile) {
  TempDir dir;
  std::string path = dir.Path("core.xml");
  std::filesystem::create_directory(path);  // nothing can be renamed over a directory
  EXPECT_FALSE(SaveDocumentAtomically(SettingsDocument(true), path));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  // The count below expects only the core.xml directory, so this failed save must not have created
  // "missing" either.
  EXPECT_FALSE(SaveDocumentAtomically(SettingsDocument(true), dir.Path("missing/core.xml")));
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "no temporary file is left";
}

// Names in `directory` that a rewrite may have left behind (its temporary files start with '.').
std::vector<std::string> HiddenFiles(const std::string& directory) {
  std::vector<std::string> hidden;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    // Only the first character decides. The tests never create a hidden name themselves, so any
    // hidden name found was left by a rewrite.
    if (entry.path().filename().string()[0] == '.') {
      hidden.push_back(entry.path().filename());
    }
  }
  return hidden;
}

// The rewrite replaces the file a symbolic link (or a chain of them) finally names, keeps the link,
// and keeps the replaced file's owner, group and mode; a new file gets 0644.
TEST(SettingsFile, RewriteGoesThroughSymbolicLinksAndKeepsOwnerAndMode) {
  // `link` is resolved relative to core.xml's directory. uid and gid are set with chown before the
  // rewrite and must be the same after it. In the new-file row no chown happens, so 0 and 0 are
  // the owner of a file created by a test run as root.
  struct Case {
    const char* name;
    const char* link;    // what core.xml points to, relative to the test directory; "" no link
    const char* target;  // the file finally written, relative to the test directory
    bool exists;         // whether the target exists before the rewrite
    mode_t mode;         // the target's mode before (if it exists) and after
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {"plain file", "", "core.xml", true, 0600, 3, 4},
      {"link to a file elsewhere", "etc/tilo.xml", "etc/tilo.xml", true, 0640, 0, 1},
      {"chain of links", "etc/first", "etc/deeper/real.xml", true, 0604, 5, 6},
      {"link to a file not there yet", "etc/new.xml", "etc/new.xml", false, 0644, 0, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // etc/deeper exists in every case so each link target has its directory; only the chain row
    // puts a file there.
    std::filesystem::create_directories(dir.Path("etc/deeper"));
    const std::string path = dir.Path("core.xml");
    const std::string target = dir.Path(c.target);
    if (c.link[0] != '\0') {
      ASSERT_EQ(symlink(c.link, path.c_str()), 0);
    }
    // etc/first names "second", which resolves within etc. That link names the absolute path of
    // etc/deeper/real.xml, so the rewrite must follow two links, one of each kind.
    if (std::string(c.name) == "chain of links") {  // relative, then absolute
      ASSERT_EQ(symlink("second", dir.Path("etc/first").c_str()), 0);
      ASSERT_EQ(symlink(target.c_str(), dir.Path("etc/second").c_str()), 0);
    }
    if (c.exists) {
      std::ofstream(target) << "<Korvo><Memory Throttling=\"0\" /></Korvo>";
      // Owner and group differ from the process's own, so a rewrite that created a new file
      // without copying them is caught.
      ASSERT_EQ(chown(target.c_str(), c.uid, c.gid), 0) << "needs root";
      ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    }
    ASSERT_TRUE(SaveDocumentAtomically(SettingsDocument(false), path)) << c.name;
    EXPECT_EQ(ReadFile(target), kDisabledFile) << c.name;
    struct stat status;
    // lstat, not stat: the target must itself be a regular file, not a link left where the file
    // was.
    ASSERT_EQ(lstat(target.c_str(), &status), 0) << c.name;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << c.name;
    EXPECT_EQ(status.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(status.st_uid, c.uid) << c.name;
    EXPECT_EQ(status.st_gid, c.gid) << c.name;
    // The link keeps its exact text, so only the file it names was replaced.
    if (c.link[0] != '\0') {
      EXPECT_EQ(std::filesystem::read_symlink(path), c.link) << c.name << ": the link stays";
    }
    // Every directory the links pass through is checked for leftover temporary files.
    for (const char* directory : {"", "etc", "etc/deeper"}) {
      EXPECT_TRUE(HiddenFiles(dir.Path(directory)).empty()) << c.name << " in " << directory;
    }
  }
}

// Nothing but a regular file is ever replaced: not through a link to a device, not a FIFO; and
// no file through a link that someone else made.
TEST(SettingsFile, RewriteNeverReplacesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo");
  const std::string device = dir.Path("null");  // a device of its own: a mistake harms nothing
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "needs root";
  // Each pass links core.xml to a non-regular node and expects four things: the save fails, the
  // node stays non-regular, the link stays, and no temporary file is left. The link is then
  // removed for the next pass.
  for (const std::string& link : {device, fifo}) {
    ASSERT_EQ(symlink(link.c_str(), dir.Path("core.xml").c_str()), 0);
    EXPECT_FALSE(SaveDocumentAtomically(SettingsDocument(true), dir.Path("core.xml"))) << link;
    struct stat status;
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_FALSE(S_ISREG(status.st_mode)) << link << " was replaced";
    EXPECT_TRUE(std::filesystem::is_symlink(dir.Path("core.xml")));
    EXPECT_TRUE(HiddenFiles(dir.path()).empty());
    std::filesystem::remove(dir.Path("core.xml"));
  }
  // A FIFO named directly, with no link, is refused as well and stays a FIFO.
  EXPECT_FALSE(SaveDocumentAtomically(SettingsDocument(true), fifo));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  // A link that another user made is not followed: the file it names stays as it was.
  const std::string victim = dir.Path("victim");
  std::ofstream(victim) << "precious";
  ASSERT_EQ(symlink(victim.c_str(), dir.Path("core.xml").c_str()), 0);
  // lchown changes the link, not the victim. Owner 1234 is neither root nor this process's user,
  // so the save must refuse to follow the link.
  ASSERT_EQ(lchown(dir.Path("core.xml").c_str(), 1234, 1234), 0) << "needs root";
  EXPECT_FALSE(SaveDocumentAtomically(SettingsDocument(true), dir.Path("core.xml")));
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Path("core.xml")));
  EXPECT_TRUE(HiddenFiles(dir.path()).empty());
}

// A process killed at any moment of a rewrite leaves either the old or the new content.
TEST(SettingsFile, KilledRewriteNeverLeavesATruncatedFile) {
  TempDir dir;
  std::string path = dir.Path("core.xml");
  // Starts from a complete file, so every check has a whole form to find.
  ASSERT_TRUE(SaveDocumentAtomically(SettingsDocument(true), path));
  // A fixed seed makes the kill delays the same from run to run.
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    // The child alternates the two forms forever and never returns into the test body; only
    // SIGKILL ends it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (bool enabled = false;; enabled = !enabled) {
        SaveDocumentAtomically(SettingsDocument(enabled), path);
      }
    }
    // Delays of 100 µs to 20 ms land the kill at varying points of a rewrite.
    usleep(std::uniform_int_distribution<useconds_t>(100, 20000)(random));
    kill(child, SIGKILL);
    // Reaping the child before reading makes sure it no longer writes.
    waitpid(child, nullptr, 0);
    std::string content = ReadFile(path);
    EXPECT_TRUE(content == kEnabledFile || content == kDisabledFile) << "round " << round << ":\n"
                                                                     << content;
  }
}

}  // namespace
