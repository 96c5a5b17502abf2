// `tiloserver --check-config` run as an operator runs it, over a good installation and over one
// broken in one way per case: the exit status, the line naming what a start would refuse or warn
// about, and that nothing of a plug-in ran and nothing was written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// What the service writes into core.xml when throttling is enabled.
const char kNormalSettings[] =
    "<?xml ?>\n<Korvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Korvo>\n";

// A service installation in a temporary directory: the executable linked in, a core.xml in the
// form the service writes, and plugins/ holding mark.so (which marks any load of its library)
// with a settings file that parses.
struct Installation {
  // Members initialize in declaration order, so dir must come first: the initializers of server,
  // plugins and settings all read its path.
  TempDir dir;
  std::string server = InstallServer(dir.path());
  std::string plugins = dir.Path("plugins");
  std::string settings = dir.Path("core.xml");

  // The explicit 0755 makes the Good case independent of the umask, since the check reports group-
  // or world-writable plug-in directories.
  Installation() {
    fs::create_directory(plugins);
    fs::permissions(plugins, fs::perms(0755));
    Write(settings, kNormalSettings);
    // mark.so plus a mark.conf holding a comment and the declared key rate give the Good case a
    // plug-in with settings that parse.
    AddPlugin("constructor_mark", "mark.so");
    Write(Plugin("mark.conf"), "# a comment\nrate = 5\n");
  }
  std::string Plugin(const std::string& name) const { return plugins + "/" + name; }
  void AddPlugin(const std::string& binary, const std::string& name) const {
    // Copies a prebuilt test library from TILO_TEST_PLUGIN_DIR under a new name and sets 0755, so
    // the copy is not writable by group or others; with default options copy_file throws if the
    // name is already taken.
    fs::copy_file(std::string(TILO_TEST_PLUGIN_DIR) + "/" + binary + ".so", Plugin(name));
    fs::permissions(Plugin(name), fs::perms(0755));
  }
  // Truncates first, so the file holds exactly the given text; binary mode keeps the bytes as
  // written.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Overwrites bytes of a file in place.
  static void Patch(const std::string& path, std::streamoff offset, const std::string& bytes) {
    // Opening for in and out without trunc keeps the rest of the file, so only the bytes at offset
    // change; a missing file fails the stream and writes nothing.
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out).seekp(offset) << bytes;
  }
};

// An absent file yields an empty string (the unopened buffer gives no characters), so a missing
// core.xml reads the same before and after the check.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct CheckCase {
  const char* name;
  std::function<void(Installation&)> breakIt;
  int status;
  // status is the exit status expected from --check-config; needsRoot marks cases that change a
  // file's owner, which only root can do.
  std::string line;  // expected on standard output (a part of one line); empty: no finding
  bool needsRoot = false;
};

// gtest prints a parameter through this overload, so failures name the case instead of dumping its
// bytes.
void PrintTo(const CheckCase& test, std::ostream* out) {
  *out << test.name;
}

// PLUGINS and DIR in the expected lines stand for the installation's paths and are replaced by
// Expand. Error cases expect status 1 and most warning cases 0, but the symbolic-link case expects
// 1 although its line is a warning.
const CheckCase kCases[] = {
    {"Good", [](Installation&) {}, 0, ""},
    {"WorldWritablePlugin",
     [](Installation& i) { fs::permissions(i.Plugin("mark.so"), fs::perms(0757)); }, 1,
     "error: plugin file PLUGINS/mark.so is writable by anyone; not loaded"},
    {"GroupWritablePlugin",
     [](Installation& i) { fs::permissions(i.Plugin("mark.so"), fs::perms(0775)); }, 0,
     "warning: plugin file PLUGINS/mark.so is writable by its group"},
    {"WorldWritableDirectory", [](Installation& i) { fs::permissions(i.plugins, fs::perms(0757)); },
     1, "error: plugin directory PLUGINS is writable by anyone; not loaded"},
    {"PluginOfAnotherUser",
     [](Installation& i) { ASSERT_EQ(chown(i.Plugin("mark.so").c_str(), 65534, 65534), 0); }, 1,
     "error: plugin file PLUGINS/mark.so is owned by user 65534, neither root nor the service's "
     "user; not loaded",
     true},
    {"NotAnElfFile", [](Installation& i) { Installation::Write(i.Plugin("junk.so"), "text\n"); }, 1,
     "error: plugin junk.so is not an ELF file; a start cannot load it"},
    {"ElfOfTheOtherClass",
     [](Installation& i) {
       // Starts from the working mark library, so the patched header byte is the only thing that
       // differs from a valid plug-in.
       i.AddPlugin("constructor_mark", "narrow.so");
       Installation::Patch(i.Plugin("narrow.so"), 4, "\x01");  // EI_CLASS: ELFCLASS32
     },
     1, "error: plugin narrow.so is a 32-bit ELF file; this machine's service loads 64-bit ones"},
    {"ElfExecutableNotSharedObject",
     [](Installation& i) {
       i.AddPlugin("constructor_mark", "program.so");
       // The explicit length of 2 is needed: built from the literal alone, the string would stop
       // at the NUL and patch only one byte.
       Installation::Patch(i.Plugin("program.so"), 16, std::string("\x02\x00", 2));  // ET_EXEC
     },
     1, "error: plugin program.so is an ELF file but not a shared object (type 2)"},
    {"NoLoadEntry", [](Installation& i) { i.AddPlugin("not_a_plugin", "other.so"); }, 1,
     "error: plugin other.so exports no Load: not a plug-in, a start skips it"},
    {"NewerMajorSdk", [](Installation& i) { i.AddPlugin("host_user_newer_sdk", "newer.so"); }, 1,
     "error: plugin newer.so was built for SDK 2.0, newer than this service's SDK"},
    {"NoSdkVersion", [](Installation& i) { i.AddPlugin("host_user_no_sdk_version", "old.so"); }, 0,
     "warning: plugin old.so has no SDK version"},
    {"MalformedPluginSettings",
     [](Installation& i) { Installation::Write(i.Plugin("mark.conf"), "rate 5\n"); }, 1,
     "error: settings file PLUGINS/mark.conf line 1: not 'key = value'"},
    {"UndeclaredSettingsKey",
     [](Installation& i) { Installation::Write(i.Plugin("mark.conf"), "rte = 5\n"); }, 1,
     "error: plugin mark.so settings file PLUGINS/mark.conf: unknown setting \"rte\" (did you mean "
     "\"rate\"?); a start does not load it"},
    {"SettingsOfAPluginNotYetEnabled",
     [](Installation& i) { Installation::Write(i.Plugin("later.conf"), "a = 1\na = 2\n"); }, 0,
     "warning: settings file PLUGINS/later.conf line 2: key 'a' given before (later.so is not "
     "enabled: a start does not read this file)"},
    {"WorldWritablePluginSettings",
     [](Installation& i) { fs::permissions(i.Plugin("mark.conf"), fs::perms(0646)); }, 1,
     "error: plugin settings file PLUGINS/mark.conf is writable by anyone; not used"},
    {"CoreSettingsNotWellFormed",
     [](Installation& i) { Installation::Write(i.settings, "<Korvo><Memory"); }, 1,
     "error: settings file DIR/core.xml is not well-formed XML"},
    {"CoreSettingsInAnotherForm",
     [](Installation& i) {
       // Well-formed XML that lacks the attributes of kNormalSettings and turns throttling off, so
       // it parses but is not in the form a start writes.
       Installation::Write(i.settings, "<Korvo><Memory Throttling=\"0\"/></Korvo>");
     },
     0,
     "warning: settings file DIR/core.xml is not in the form a start writes; a start rewrites it "
     "(memory throttling disabled, Throttling=\"0\")"},
    {"CoreSettingsMissing", [](Installation& i) { fs::remove(i.settings); }, 0,
     "warning: settings file DIR/core.xml does not exist; a start writes it with memory "
     "throttling enabled"},
    {"CoreSettingsLinkOfAnotherUser",
     [](Installation& i) {
       // A regular target lets the link resolve, so only its owner, not a dangling path, is at
       // issue.
       Installation::Write(i.dir.Path("real.xml"), "<Korvo/>");
       fs::remove(i.settings);
       fs::create_symlink(i.dir.Path("real.xml"), i.settings);
       // lchown changes the link itself, not real.xml; this is why the case needs root.
       ASSERT_EQ(lchown(i.settings.c_str(), 65534, 65534), 0);
     },
     1, "warning: settings file DIR/core.xml is a symbolic link that is not owned by root", true},
    {"NoPluginDirectory", [](Installation& i) { fs::remove_all(i.plugins); }, 0,
     "warning: plugin directory PLUGINS does not exist: no plug-in loaded"},
};

class ConfigCheck : public testing::TestWithParam<CheckCase> {};

// Each placeholder is replaced at its first occurrence only. For example "PLUGINS/mark.so" becomes
// the plugins path followed by "/mark.so"; the expected lines hold at most one of each name.
std::string Expand(std::string text, const Installation& installation) {
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"PLUGINS", installation.plugins},
        {"DIR", installation.dir.path()}}) {
    size_t at = text.find(name);
    if (at != std::string::npos) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

TEST_P(ConfigCheck, ReportsWhatAStartWouldRefuseOrWarnAbout) {
  const CheckCase& test = GetParam();
  // Cases that chown to user 65534 are skipped, not failed, for an ordinary user.
  if (test.needsRoot && geteuid() != 0) {
    GTEST_SKIP() << "files of another user can be made by root only";
  }
  Installation installation;
  test.breakIt(installation);
  // symlink_status counts a link as present without following it; the value is taken after
  // breakIt, so CoreSettingsMissing expects the file to stay absent.
  const bool hadSettings = fs::exists(fs::symlink_status(installation.settings));
  const std::string settingsBefore = Read(installation.settings);

  ChildProcess check(ChildOptions(installation.server, {installation.server, "--check-config"}));
  // An ASSERT here stops the case before the output is searched; a timeout yields nullopt, which
  // never equals the expected status.
  ASSERT_EQ(check.Wait(seconds(30)), test.status) << check.Stdout() << check.Stderr();
  const std::string output = check.Stdout();
  // An empty expected line means a clean installation: no finding of either kind and a summary
  // with zero counts.
  if (test.line.empty()) {
    EXPECT_EQ(output.find("error:"), std::string::npos) << output;
    EXPECT_EQ(output.find("warning:"), std::string::npos) << output;
    EXPECT_NE(output.find(": 0 errors, 0 warnings\n"), std::string::npos) << output;
  } else {
    EXPECT_NE(output.find(Expand(test.line, installation)), std::string::npos) << output;
  }
  // The check reports everything on standard output, so any text on standard error fails the case.
  EXPECT_EQ(check.Stderr(), "");

  // No code of any plug-in ran (its constructor would have left a mark), and nothing was written:
  // core.xml is as it was, or still absent.
  for (const auto& entry : fs::directory_iterator(installation.dir.path())) {
    EXPECT_NE(entry.path().extension(), ".ran") << entry.path();
  }
  // NoPluginDirectory removes plugins/, and directory_iterator would throw on a missing directory.
  if (fs::exists(installation.plugins)) {
    for (const auto& entry : fs::directory_iterator(installation.plugins)) {
      EXPECT_NE(entry.path().extension(), ".ran") << entry.path();
    }
  }
  EXPECT_EQ(fs::exists(fs::symlink_status(installation.settings)), hadSettings);
  EXPECT_EQ(Read(installation.settings), settingsBefore);
}

// The case name becomes the test name, so each name must be unique and usable as a gtest name.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigCheck, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CheckCase>& info) {
                           return std::string(info.param.name);
                         });

// The mark plug-in marks a load indeed, so that its absence above means something.
TEST(ConfigCheck, TheMarkPluginMarksWhenAStartLoadsIt) {
  Installation installation;
  // A real start in console mode loads mark.so; closing standard input after the prompt stops it.
  ChildProcess service(ChildOptions(installation.server, {installation.server, "-d"}));
  ASSERT_TRUE(service.WaitForStdout("press any key", seconds(20))) << service.Stderr();
  service.CloseStdin();
  ASSERT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
  // The mark lands beside the library as mark.so.ran, one of the names the check cases search for.
  EXPECT_TRUE(fs::exists(installation.Plugin("mark.so.ran")));
}

// A plug-in that declares its settings keys: the configuration check, the start and the check tool
// refuse the same undeclared key with the same words, and take the declared ones (a pattern's
// part and a secret among them).
TEST(ConfigCheck, TheCheckTheStartAndTheCheckToolRefuseTheSameUndeclaredKey) {
  // in.1.subjct nearly matches the declared pattern in.*.subject, so the refusal suggests the
  // pattern itself.
  const std::string refusal =
      "settings file PLUGINS/mark.conf: unknown setting \"in.1.subjct\" (did you mean "
      "\"in.*.subject\"?)";
  Installation installation;
  // rate, mode, cipher and in.main.subject are all accepted, the last through the pattern; only
  // the final line carries the typo.
  Installation::Write(installation.Plugin("mark.conf"),
                      "rate = 5\nmode = fast\ncipher = s3cret\nin.main.subject = a.b\n"
                      "in.1.subjct = c\n");
  const std::string expected = Expand(refusal, installation);

  ChildProcess check(ChildOptions(installation.server, {installation.server, "--check-config"}));
  ASSERT_EQ(check.Wait(seconds(30)), 1) << check.Stdout();
  EXPECT_NE(check.Stdout().find("plugin mark.so " + expected + "; a start does not load it"),
            std::string::npos)
      << check.Stdout();
  // Neither a plain declared key nor a key matched by the pattern may be reported as unknown; the
  // text "in.main.subject\" (" would open such a report.
  EXPECT_EQ(check.Stdout().find("unknown setting \"rate\""), std::string::npos) << check.Stdout();
  EXPECT_EQ(check.Stdout().find("in.main.subject\" ("), std::string::npos) << check.Stdout();

  ChildProcess service(ChildOptions(installation.server, {installation.server, "-d"}));
  ASSERT_TRUE(service.WaitForStdout("press any key", seconds(20))) << service.Stderr();
  service.CloseStdin();
  ASSERT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
  // The start reports the same words on standard error, ends with "not loaded" instead, and still
  // exits 0 with no plug-in loaded.
  EXPECT_NE(service.Stderr().find("plugin mark.so " + expected + "; not loaded"), std::string::npos)
      << service.Stderr();
  EXPECT_NE(service.Stderr().find("0 plug-ins loaded"), std::string::npos) << service.Stderr();

  ChildProcess tool(ChildOptions(TILO_PLUGIN_CHECK_PATH,
                                 {TILO_PLUGIN_CHECK_PATH, installation.Plugin("mark.so")}));
  tool.CloseStdin();
  EXPECT_NE(tool.Wait(seconds(60)), std::optional<ExitStatus>(0)) << tool.Stdout();
  // Both streams are joined, since only the words of the refusal are checked, not the stream the
  // tool writes them to.
  const std::string told = tool.Stdout() + tool.Stderr();
  EXPECT_NE(told.find(expected), std::string::npos) << told;

  // Without the typo, the check and the tool take the file; the tool shows the value of the key
  // declared secret hidden, although its name alone would not say so.
  Installation::Write(installation.Plugin("mark.conf"),
                      "rate = 5\nmode = fast\ncipher = s3cret\nin.main.subject = a.b\n");
  ChildProcess again(ChildOptions(installation.server, {installation.server, "--check-config"}));
  // With the typo gone the check finds nothing and exits 0.
  ASSERT_EQ(again.Wait(seconds(30)), 0) << again.Stdout();
  ChildProcess shown(ChildOptions(TILO_PLUGIN_CHECK_PATH, {TILO_PLUGIN_CHECK_PATH, "--show-values",
                                                           installation.Plugin("mark.so")}));
  shown.CloseStdin();
  // The tool's exit status is not checked here; only what --show-values prints matters.
  shown.Wait(seconds(60));
  EXPECT_NE(shown.Stdout().find("setting   cipher = <hidden>"), std::string::npos)
      << shown.Stdout();
  EXPECT_NE(shown.Stdout().find("setting   mode = fast"), std::string::npos) << shown.Stdout();
  // The secret value must appear nowhere in the output, not only on its own setting line.
  EXPECT_EQ(shown.Stdout().find("s3cret"), std::string::npos) << shown.Stdout();
}

}  // namespace
