#include "core/status_report.h"

#include <stdio.h>

#include "monitor/documents.h"
#include "tiloserver/tilo_plugin.h"

const char kServiceVersion[] = TILO_VERSION;

namespace {

// `bytes` as valid UTF-8 without control characters (but tab): each byte that is not part of a
// valid sequence becomes U+FFFD, each control character a space. File names may hold any byte;
// neither XML 1.0 nor a reader of JSON text wants them raw.
std::string CleanText(const std::string& bytes) {
  std::string text;
  for (size_t at = 0; at < bytes.size();) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) {
      text += (lead < 0x20 && lead != '\t') || lead == 0x7F ? ' ' : static_cast<char>(lead);
      ++at;
      continue;
    }
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    uint32_t point = length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
    bool valid = length != 0 && at + length <= bytes.size();
    for (size_t i = 1; valid && i < length; ++i) {
      valid = (byte(at + i) & 0xC0) == 0x80;
      point = (point << 6) | (byte(at + i) & 0x3Fu);
    }
    const uint32_t lowest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    valid = valid && point >= lowest && point <= 0x10FFFF && !(point >= 0xD800 && point <= 0xDFFF);
    // C1 controls (U+0080 to U+009F) are discouraged in XML; they go like the C0 ones.
    if (valid && point >= 0x80 && point <= 0x9F) {
      text += ' ';
    } else if (valid) {
      text.append(bytes, at, length);
    } else {
      text += "\xEF\xBF\xBD";
      length = 1;
    }
    at += length;
  }
  return text;
}

std::string XmlAttribute(const char* name, const std::string& value) {
  std::string out = " ";
  out += name;
  out += "=\"";
  for (char c : CleanText(value)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string XmlAttribute(const char* name, long long value) {
  return XmlAttribute(name, std::to_string(value));
}

std::string JsonString(const std::string& bytes) {
  std::string out = "\"";
  for (char c : CleanText(bytes)) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string SdkText(const PluginStatus& plugin) {
  if (!plugin.hasSdkVersion) {
    return "";
  }
  return std::to_string(plugin.sdkVersion >> 16) + "." +
         std::to_string(plugin.sdkVersion & 0xFFFFu);
}

const char* PhaseName(CorePhase phase) {
  switch (phase) {
    case CorePhase::kStarting:
      return "starting";
    case CorePhase::kRunning:
      return "running";
    case CorePhase::kStopping:
      return "stopping";
    case CorePhase::kStopped:
      break;
  }
  return "stopped";
}

const char* HealthName(const PluginStatus& plugin) {
  return plugin.healthState == TILO_HEALTH_OK ? "ok" : "degraded";
}

// The problem a loaded plug-in has, or empty.
std::string LoadedProblem(const PluginStatus& plugin) {
  if (plugin.openCode != 0) {
    return "Open returned " + std::to_string(plugin.openCode);
  }
  if (plugin.healthState != TILO_HEALTH_OK) {
    return "degraded: " + (plugin.healthReason.empty() ? "no reason given" : plugin.healthReason);
  }
  return "";
}

}  // namespace

HealthVerdict JudgeHealth(const CoreStatus& status) {
  if (status.phase == CorePhase::kStarting) {
    return {false, "starting\n"};
  }
  if (status.phase != CorePhase::kRunning) {
    return {false, "stopping\n"};
  }
  std::string problems;
  size_t loaded = 0;
  for (const PluginStatus& plugin : status.plugins) {
    std::string problem = plugin.loaded ? LoadedProblem(plugin) : "not loaded: " + plugin.problem;
    loaded += plugin.loaded ? 1 : 0;
    if (!problem.empty()) {
      problems += CleanText(plugin.fileName) + ": " + problem + "\n";
    }
  }
  if (!status.directoryProblem.empty()) {
    problems += CleanText(status.directoryProblem) + "\n";
  }
  if (loaded == 0) {
    problems += "no plug-in loaded\n";
  }
  if (problems.empty()) {
    return {true, "running\n"};
  }
  return {false, problems};
}

std::string StatusXml(const CoreStatus& status) {
  HealthVerdict health = JudgeHealth(status);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Korvo Delta=\"0\"><Modules>";
  xml += "<Module Name=\"Core\"" + XmlAttribute("Version", kCoreProtocolVersion) +
         XmlAttribute("ID", static_cast<long long>(INT32_MIN)) +
         XmlAttribute("ServiceVersion", kServiceVersion) +
         XmlAttribute("Phase", PhaseName(status.phase)) +
         XmlAttribute("Healthy", health.healthy ? 1 : 0) + ">";
  xml += "<Plugin" + XmlAttribute("Filename", status.executableName) +
         " Opened=\"1\" OpenCode=\"0\"" + XmlAttribute("ID", static_cast<long long>(INT32_MIN)) +
         " />";
  for (const PluginStatus& plugin : status.plugins) {
    xml += "<Plugin" + XmlAttribute("Filename", plugin.fileName);
    if (plugin.loaded) {
      xml += " Opened=\"1\"" + XmlAttribute("OpenCode", plugin.openCode) +
             XmlAttribute("LoadTime", static_cast<long long>(plugin.loadTime)) +
             XmlAttribute("OpenTime", static_cast<long long>(plugin.openTime)) +
             XmlAttribute("ID", static_cast<long long>(static_cast<int32_t>(plugin.id))) +
             " Loaded=\"1\"" + XmlAttribute("SdkVersion", SdkText(plugin)) +
             XmlAttribute("Health", HealthName(plugin)) +
             XmlAttribute("HealthReason", plugin.healthReason);
    } else {
      xml += " Opened=\"0\" Loaded=\"0\"" + XmlAttribute("Problem", plugin.problem);
    }
    xml += " />";
  }
  xml += "</Module></Modules></Korvo>\n";
  return xml;
}

std::string StatusJson(const CoreStatus& status) {
  HealthVerdict health = JudgeHealth(status);
  std::string json = "{\"core\": {\"file\": " + JsonString(status.executableName) +
                     ", \"id\": \"0x80000000\"" +
                     ", \"version\": " + JsonString(kCoreProtocolVersion) +
                     ", \"serviceVersion\": " + JsonString(kServiceVersion) +
                     ", \"phase\": " + JsonString(PhaseName(status.phase)) + "},\n";
  json += " \"health\": {\"healthy\": " + std::string(health.healthy ? "true" : "false") +
          ", \"problems\": [";
  if (!health.healthy) {
    const char* separator = "";
    for (size_t begin = 0, end; (end = health.text.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
      json += separator + JsonString(health.text.substr(begin, end - begin));
      separator = ", ";
    }
  }
  json += "]},\n \"plugins\": [";
  const char* separator = "\n  ";
  for (const PluginStatus& plugin : status.plugins) {
    json += separator;
    separator = ",\n  ";
    json += "{\"file\": " + JsonString(plugin.fileName) +
            ", \"loaded\": " + (plugin.loaded ? "true" : "false");
    if (!plugin.loaded) {
      json += ", \"opened\": false, \"problem\": " + JsonString(plugin.problem) + "}";
      continue;
    }
    char id[16];
    snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(plugin.id));
    json += ", \"id\": " + JsonString(id) + ", \"opened\": true" +
            ", \"openCode\": " + std::to_string(plugin.openCode) +
            ", \"hasOpen\": " + (plugin.hasOpen ? "true" : "false") +
            ", \"loadTimeMs\": " + std::to_string(plugin.loadTime) +
            ", \"openTimeMs\": " + std::to_string(plugin.openTime) +
            ", \"sdkVersion\": " + (plugin.hasSdkVersion ? JsonString(SdkText(plugin)) : "null") +
            ", \"health\": {\"state\": " + JsonString(HealthName(plugin)) +
            ", \"reason\": " + JsonString(plugin.healthReason) + "}}";
  }
  json += status.plugins.empty() ? "]}\n" : "\n ]}\n";
  return json;
}
