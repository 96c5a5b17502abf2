#include "monitor/settings_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "monitor/documents.h"
#include "tests/support/temp_dir.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const char kEnabledFile[] =
    "<?xml ?>\n<Korvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Korvo>\n";
const char kDisabledFile[] =
    "<?xml ?>\n<Korvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</Korvo>\n";

TEST(SettingsFile, ThrottlingValueIsReadAsTinyXmlReadsIntegers) {
  struct Case {
    const char* content;  // null: no file
    bool enabled;
  } cases[] = {
      {nullptr, true},
      {"<Korvo><Memory Throttling=\"0\" /></Korvo>", false},
      {"<Korvo><Memory Throttling=\"7\" /></Korvo>", true},
      {"<Korvo><Memory Throttling=\"1abc\" /></Korvo>", true},
      {"<Korvo><Memory Throttling=\"0abc\" /></Korvo>", false},
      {"<Korvo><Memory Throttling=\"abc\" /></Korvo>", true},
      {"<Korvo><Memory Throttling=\"\" /></Korvo>", true},
      {"<Korvo><Memory Throttling=\"0x10\" /></Korvo>", false},
      {"<Korvo><Memory Throttling=\" -2\" /></Korvo>", true},
      {"<Korvo><Memory /></Korvo>", true},
      {"<Korvo><Memory Throttling=\"0\"></Korvo>", true},  // not well-formed
      {"<Other Delta=\"5\"><Memory Throttling=\"0\" /></Other>", false},
      {"<Korvo><Other /><Memory Throttling=\"0\" /><Memory Throttling=\"1\" /></Korvo>", false},
      {"<Korvo><Inner><Memory Throttling=\"0\" /></Inner></Korvo>", true},
      {"", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.Path("core.xml");
    if (c.content != nullptr) {
      std::ofstream(path) << c.content;
    }
    EXPECT_EQ(ReadThrottlingSetting(path), c.enabled) << (c.content ? c.content : "(no file)");
  }
}

TEST(SettingsFile, SaveWritesTheFourLineFormAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.Path("core.xml");
  std::ofstream(path) << "<Other><Memory Throttling=\"0\" Extra=\"x\" /></Other>";
  ASSERT_TRUE(SaveDocumentAtomically(SettingsDocument(false), path));
  EXPECT_EQ(ReadFile(path), kDisabledFile);
  ASSERT_TRUE(SaveDocumentAtomically(SettingsDocument(true), path));
  EXPECT_EQ(ReadFile(path), kEnabledFile);
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "core.xml");
    EXPECT_EQ(std::filesystem::status(entry).permissions(), std::filesystem::perms(0644));
  }
  EXPECT_EQ(entries, 1);
}

TEST(SettingsFile, FailedSaveLeavesTheOldFile) {
  TempDir dir;
  std::string path = dir.Path("core.xml");
  std::filesystem::create_directory(path);  // nothing can be renamed over a directory
  EXPECT_FALSE(SaveDocumentAtomically(SettingsDocument(true), path));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(SaveDocumentAtomically(SettingsDocument(true), dir.Path("missing/core.xml")));
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "no temporary file is left";
}

// A process killed at any moment of a rewrite leaves either the old or the new content.
TEST(SettingsFile, KilledRewriteNeverLeavesATruncatedFile) {
  TempDir dir;
  std::string path = dir.Path("core.xml");
  ASSERT_TRUE(SaveDocumentAtomically(SettingsDocument(true), path));
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (bool enabled = false;; enabled = !enabled) {
        SaveDocumentAtomically(SettingsDocument(enabled), path);
      }
    }
    usleep(std::uniform_int_distribution<useconds_t>(100, 20000)(random));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::string content = ReadFile(path);
    EXPECT_TRUE(content == kEnabledFile || content == kDisabledFile) << "round " << round << ":\n"
                                                                     << content;
  }
}

}  // namespace
