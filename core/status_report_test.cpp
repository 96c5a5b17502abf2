/*
 * Checks JudgeHealth, StatusXml and StatusJson against CoreStatus values built by small helpers. A
 * table of health cases is compared by exact verdict and text. Then documents made from hostile
 * names are piped through xmllint and Python's json.tool, and spot checks match exact attribute
 * and field text. The second test needs both tools on the PATH.
 */
#include "core/status_report.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include "tiloserver/tilo_plugin.h"

namespace {

// A loaded plug-in with ID 0x10000, which the JSON renders as "0x00010000", an Open that returned
// `openCode`, and the build's own SDK version.
PluginStatus Loaded(const std::string& file, int32_t openCode = 0) {
  PluginStatus plugin;
  plugin.fileName = file;
  plugin.loaded = true;
  plugin.id = 0x10000;
  plugin.hasOpen = true;
  plugin.openCode = openCode;
  plugin.hasSdkVersion = true;
  plugin.sdkVersion = TILO_SDK_VERSION;
  return plugin;
}

// Not loaded: only the name and the problem are set, so loaded stays false and id stays 0.
PluginStatus Refused(const std::string& file, const std::string& problem) {
  PluginStatus plugin;
  plugin.fileName = file;
  plugin.problem = problem;
  return plugin;
}

PluginStatus Degraded(const std::string& file, const std::string& reason) {
  PluginStatus plugin = Loaded(file);
  plugin.healthState = TILO_HEALTH_DEGRADED;
  plugin.healthReason = reason;
  return plugin;
}

// The phase is running, so only the plug-ins and the directory problem decide the verdict.
CoreStatus Running(std::vector<PluginStatus> plugins, std::string directoryProblem = "") {
  CoreStatus status;
  status.phase = CorePhase::kRunning;
  status.executableName = "tiloserver";
  status.directoryProblem = std::move(directoryProblem);
  status.plugins = std::move(plugins);
  return status;
}

// Stopped reports the same "stopping" line as stopping, and a plug-in without Open still counts as
// healthy. An empty reason reads "no reason given", and the directory problem comes before "no
// plug-in loaded". In a name, a newline becomes a space and the byte 0xff becomes U+FFFD.
TEST(StatusReport, HealthyOnlyWhenEverythingFoundRuns) {
  CoreStatus starting = Running({Loaded("a.so")});
  starting.phase = CorePhase::kStarting;
  CoreStatus stopping = Running({Loaded("a.so")});
  stopping.phase = CorePhase::kStopping;
  CoreStatus stopped = Running({Loaded("a.so")});
  stopped.phase = CorePhase::kStopped;
  PluginStatus noOpen = Loaded("c.so");
  noOpen.hasOpen = false;
  struct Case {
    const char* name;
    CoreStatus status;
    bool healthy;
    std::string text;
  } cases[] = {
      {"all well", Running({Loaded("a.so"), noOpen}), true, "running\n"},
      {"starting", starting, false, "starting\n"},
      {"stopping", stopping, false, "stopping\n"},
      {"stopped", stopped, false, "stopping\n"},
      {"a file refused", Running({Loaded("a.so"), Refused("b.so", "load returned 0 error 5")}),
       false, "b.so: not loaded: load returned 0 error 5\n"},
      {"Open failed", Running({Loaded("a.so", 5)}), false, "a.so: Open returned 5\n"},
      {"degraded", Running({Degraded("a.so", "no broker reachable"), Degraded("b.so", "")}), false,
       "a.so: degraded: no broker reachable\nb.so: degraded: no reason given\n"},
      {"nothing loaded", Running({}, "plugin directory /x/plugins holds no plug-in"), false,
       "plugin directory /x/plugins holds no plug-in\nno plug-in loaded\n"},
      {"only refused", Running({Refused("a.so", "exports no Load: not a plug-in")}), false,
       "a.so: not loaded: exports no Load: not a plug-in\nno plug-in loaded\n"},
      {"unprintable name", Running({Loaded("a\nb\xff.so", 1)}), false,
       "a b\xEF\xBF\xBD.so: Open returned 1\n"},
  };
  for (const Case& c : cases) {
    HealthVerdict verdict = JudgeHealth(c.status);
    EXPECT_EQ(verdict.healthy, c.healthy) << c.name;
    EXPECT_EQ(verdict.text, c.text) << c.name;
  }
}

// A file name may hold any byte; the documents stay well-formed whatever it holds, as the
// ecosystem's own parsers (xmllint, Python's json) see them.
TEST(StatusReport, DocumentsAreWellFormedWhateverTheNames) {
  // Quotes, markup characters, control bytes and bytes outside ASCII, so that each escaping path
  // of both writers is reached.
  const std::string hostile = "q\"<&>'\t\x01\x7f\xc2\x85\xff\xed\xa0\x80\xe2\x82\xac.so";
  PluginStatus degraded = Degraded(hostile, "reason \"quoted\" & <b>");
  // The top bit is set, so the XML must print the ID signed: 0xF0000000 is -268435456 as a 32-bit
  // integer.
  degraded.id = 0xF0000000u;
  CoreStatus status =
      Running({degraded, Refused("r.so", "ID 0x00000000 is reserved"), Loaded("plain.so")});
  status.executableName = "server&\"";
  struct Check {
    std::string document;
    std::string command;
  } checks[] = {
      {StatusXml(status), "xmllint --noout -"},
      {StatusJson(status), "python3 -m json.tool >/dev/null"},
      {StatusJson(Running({})), "python3 -m json.tool >/dev/null"},
  };
  for (const Check& check : checks) {
    // popen starts a shell even when the tool is missing; what must be 0 is the tool's exit
    // status, which pclose returns.
    FILE* parser = popen(check.command.c_str(), "w");
    ASSERT_NE(parser, nullptr);
    fwrite(check.document.data(), 1, check.document.size(), parser);
    EXPECT_EQ(pclose(parser), 0) << check.command << "\n" << check.document;
  }
  const std::string xml = StatusXml(status);
  // rfind from position 0 answers 0 only when the text is a prefix.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Korvo Delta=\"0\">", 0), 0u)
      << xml;
  EXPECT_NE(xml.find("<Module Name=\"Core\" Version=\"4.11.8.32040\" ID=\"-2147483648\""),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("ID=\"-268435456\" Loaded=\"1\" SdkVersion=\"1.2\" Health=\"degraded\" "
                     "HealthReason=\"reason &quot;quoted&quot; &amp; &lt;b&gt;\" />"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<Plugin Filename=\"r.so\" Opened=\"0\" Loaded=\"0\" "
                     "Problem=\"ID 0x00000000 is reserved\" />"),
            std::string::npos)
      << xml;
  const std::string json = StatusJson(status);
  // Even with both times 0 and health ok, the loaded plug-in still writes every field, in this
  // order.
  EXPECT_NE(json.find("{\"file\": \"plain.so\", \"loaded\": true, \"id\": \"0x00010000\", "
                      "\"opened\": true, \"openCode\": 0, \"hasOpen\": true, \"loadTimeMs\": 0, "
                      "\"openTimeMs\": 0, \"sdkVersion\": \"1.2\", \"health\": {\"state\": "
                      "\"ok\", \"reason\": \"\"}}"),
            std::string::npos)
      << json;
}

}  // namespace
