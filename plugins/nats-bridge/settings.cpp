#include "plugins/nats-bridge/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugins/nats-bridge/sender_table.h"

namespace natsbridge {
namespace {

// The number of `in.N.*` groups looked at.
constexpr int kMaxInSubjects = 16;

bool ParseNumber(const char* text, uint64_t max, uint64_t* value) {
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || parsed > max) {
    return false;
  }
  *value = parsed;
  return true;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string item = text.substr(start, end - start);
    size_t first = item.find_first_not_of(" \t");
    size_t last = item.find_last_not_of(" \t");
    if (first != std::string::npos) {
      items.push_back(item.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return items;
}

// Reads the keys one after another and remembers the first fault.
class Reader {
 public:
  Reader(const SettingLookup& lookup, std::string* error) : m_lookup(lookup), m_error(error) {}

  bool ok() const { return m_ok; }

  const char* Raw(const std::string& key) { return m_lookup(key.c_str()); }

  void Fail(const std::string& key, const std::string& why) {
    if (m_ok) {
      *m_error = "setting \"" + key + "\": " + why;
      m_ok = false;
    }
  }

  void Number(const std::string& key, uint64_t min, uint64_t max, uint64_t* value) {
    const char* text = Raw(key);
    if (text == nullptr) {
      return;
    }
    uint64_t parsed = 0;
    if (!ParseNumber(text, max, &parsed) || parsed < min) {
      Fail(key, "expected a number from " + std::to_string(min) + " to " + std::to_string(max));
      return;
    }
    *value = parsed;
  }

  template <typename T>
  void Number(const std::string& key, uint64_t min, uint64_t max, T* value) {
    uint64_t wide = static_cast<uint64_t>(*value);
    Number(key, min, max, &wide);
    *value = static_cast<T>(wide);
  }

  void Text(const std::string& key, std::string* value) {
    const char* text = Raw(key);
    if (text != nullptr) {
      *value = text;
    }
  }

  void Flag(const std::string& key, bool* value) {
    const char* text = Raw(key);
    if (text == nullptr) {
      return;
    }
    if (std::strcmp(text, "on") == 0 || std::strcmp(text, "yes") == 0 ||
        std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0) {
      *value = true;
    } else if (std::strcmp(text, "off") == 0 || std::strcmp(text, "no") == 0 ||
               std::strcmp(text, "false") == 0 || std::strcmp(text, "0") == 0) {
      *value = false;
    } else {
      Fail(key, "expected on or off");
    }
  }

  void Kind(const std::string& key, Guarantee* value) {
    const char* text = Raw(key);
    if (text == nullptr) {
      return;
    }
    if (std::strcmp(text, "core") == 0) {
      *value = Guarantee::kCore;
    } else if (std::strcmp(text, "jetstream") == 0) {
      *value = Guarantee::kJetStream;
    } else {
      Fail(key, "expected core or jetstream");
    }
  }

  void Masks(const std::string& prefix, uint32_t* masks) {
    for (int i = 0; i < TILO_INTEREST_MASK_COUNT; ++i) {
      Number(prefix + std::to_string(i), 0, UINT32_MAX, &masks[i]);
    }
  }

  // A subject template: valid once its placeholders are filled in.
  void Template(const std::string& key, std::string* value) {
    Text(key, value);
    if (!ValidSubject(ExpandSubject(*value, "host", 0, 0), false)) {
      Fail(key, "not a subject of lower-case tokens separated by dots");
    }
  }

 private:
  const SettingLookup& m_lookup;
  std::string* m_error;
  bool m_ok = true;
};

bool ValidToken(const char* begin, const char* end, bool wildcards, bool last) {
  if (begin == end) {
    return false;
  }
  if (wildcards && end - begin == 1 && (*begin == '*' || (*begin == '>' && last))) {
    return true;
  }
  for (const char* c = begin; c != end; ++c) {
    if (!((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_' || *c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ValidSubject(const std::string& subject, bool wildcards) {
  const char* begin = subject.c_str();
  const char* end = begin + subject.size();
  while (true) {
    const char* dot = std::find(begin, end, '.');
    if (!ValidToken(begin, dot, wildcards, dot == end)) {
      return false;
    }
    if (dot == end) {
      return true;
    }
    begin = dot + 1;
  }
}

bool SubjectMatches(const std::string& pattern, const std::string& subject) {
  size_t p = 0;
  size_t s = 0;
  while (p < pattern.size() && s < subject.size()) {
    size_t pEnd = pattern.find('.', p);
    size_t sEnd = subject.find('.', s);
    if (pEnd == std::string::npos)
      pEnd = pattern.size();
    if (sEnd == std::string::npos)
      sEnd = subject.size();
    if (pattern.compare(p, pEnd - p, ">") == 0) {
      return true;
    }
    if (pattern.compare(p, pEnd - p, "*") != 0 &&
        pattern.compare(p, pEnd - p, subject, s, sEnd - s) != 0) {
      return false;
    }
    p = pEnd + 1;
    s = sEnd + 1;
  }
  return p >= pattern.size() + 1 && s >= subject.size() + 1;
}

std::string ExpandSubject(const std::string& pattern, const std::string& host, uint32_t type,
                          uint32_t eventClass) {
  std::string out;
  out.reserve(pattern.size() + 16);
  for (size_t i = 0; i < pattern.size(); ++i) {
    char hex[9];
    if (pattern.compare(i, 6, "{host}") == 0) {
      out += host;
      i += 5;
    } else if (pattern.compare(i, 6, "{type}") == 0) {
      std::snprintf(hex, sizeof hex, "%08x", type);
      out += hex;
      i += 5;
    } else if (pattern.compare(i, 7, "{class}") == 0) {
      std::snprintf(hex, sizeof hex, "%08x", eventClass);
      out += hex;
      i += 6;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string HostToken(const std::string& name) {
  std::string token;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      token += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      token += c;
    } else {
      token += '-';
    }
  }
  return token.empty() ? "host" : token;
}

bool ParseSettings(const SettingLookup& lookup, const std::string& defaultHost, Settings* settings,
                   std::string* error) {
  Settings s;
  Reader r(lookup, error);
  r.Number("id", 1, UINT32_MAX, &s.pluginId);
  if (r.ok() && s.pluginId == TILO_CORE_SENDER_ID) {
    r.Fail("id", "the core's own ID cannot be a plug-in's");
  }
  s.host = defaultHost;
  r.Text("host", &s.host);
  if (!ValidSubject(s.host, false) || s.host.find('.') != std::string::npos) {
    r.Fail("host", "expected one token of [a-z0-9_-]");
  } else if (s.host.size() > kMaxHostLength) {
    r.Fail("host", "longer than " + std::to_string(kMaxHostLength) + " characters");
  }

  // Required: without it the file is missing, or was not used because it is malformed (the
  // service has said why), and a bridge on defaults would bridge nothing anyone asked for.
  const char* servers = r.Raw("servers");
  if (servers == nullptr) {
    r.Fail("servers", "missing (is the settings file there, and well-formed?)");
  } else {
    s.servers = SplitList(servers);
    if (s.servers.empty()) {
      r.Fail("servers", "expected one or more URLs separated by commas");
    }
  }
  r.Text("credentials", &s.credentialsFile);
  r.Text("token", &s.token);
  if (!s.credentialsFile.empty() && !s.token.empty()) {
    r.Fail("token", "give either a token or a credentials file, not both");
  }
  r.Flag("tls", &s.tls);
  r.Text("tls.ca", &s.tlsCaFile);
  if (!s.tlsCaFile.empty() && !s.tls) {
    r.Fail("tls.ca", "a CA file needs tls = on");
  }

  r.Masks("out.mask", s.outMask);
  r.Template("out.subject", &s.outSubject);
  std::string jetStream;
  r.Text("out.jetstream", &jetStream);
  s.jetStreamSubjects = SplitList(jetStream);
  for (const std::string& pattern : s.jetStreamSubjects) {
    if (!ValidSubject(pattern, true)) {
      r.Fail("out.jetstream", "\"" + pattern + "\" is not a subject pattern");
    }
  }
  r.Text("jetstream.stream", &s.jetStreamStream);
  s.jetStreamStream = ExpandSubject(s.jetStreamStream, s.host, 0, 0);
  if (s.jetStreamStream.empty() || s.jetStreamStream.find_first_of(" \t.*>") != std::string::npos) {
    r.Fail("jetstream.stream", "expected a stream name without blanks, dots or wildcards");
  }
  r.Number("jetstream.replicas", 1, 5, &s.jetStreamReplicas);
  r.Number("jetstream.max_bytes", 1u << 20, uint64_t{1} << 50, &s.jetStreamMaxBytes);
  r.Number("jetstream.max_age", 0, 10ull * 365 * 86400, &s.jetStreamMaxAgeSeconds);
  if (const char* discard = r.Raw("jetstream.discard")) {
    if (std::strcmp(discard, "old") == 0 || std::strcmp(discard, "new") == 0) {
      s.jetStreamDiscardNew = std::strcmp(discard, "new") == 0;
    } else {
      r.Fail("jetstream.discard", "expected old or new");
    }
  }
  r.Number("jetstream.ack_timeout_ms", 10, 600000, &s.jetStreamAckTimeoutMs);
  r.Number("jetstream.max_in_flight", 1, 1 << 20, &s.jetStreamMaxInFlight);

  for (int i = 1; i <= kMaxInSubjects; ++i) {
    std::string prefix = "in." + std::to_string(i) + ".";
    InSubject in;
    r.Text(prefix + "subject", &in.subject);
    if (in.subject.empty()) {
      continue;
    }
    if (!ValidSubject(in.subject, true)) {
      r.Fail(prefix + "subject", "\"" + in.subject + "\" is not a subject pattern");
    }
    r.Kind(prefix + "guarantee", &in.guarantee);
    in.durable = "tilo-" + s.host + "-in" + std::to_string(i);
    r.Text(prefix + "durable", &in.durable);
    if (in.durable.empty() || in.durable.find_first_of(" \t.*>") != std::string::npos) {
      r.Fail(prefix + "durable", "expected a name without blanks, dots or wildcards");
    }
    s.in.push_back(in);
  }

  r.Masks("request.mask", s.requestMask);
  r.Template("request.subject", &s.requestSubject);
  r.Number("request.type", 1, UINT32_MAX, &s.requestType);
  r.Number("request.class", 0, UINT32_MAX, &s.requestClass);
  r.Flag("request.answer", &s.answerRequests);
  r.Number("request.timeout_ms", 1, 600000, &s.requestTimeoutMs);
  r.Number("request.collect_ms", 1, 600000, &s.collectMs);
  if (r.ok() && s.collectMs >= s.requestTimeoutMs) {
    r.Fail("request.collect_ms", "must be shorter than request.timeout_ms");
  }

  r.Number("buffer.bytes", 64 * 1024, uint64_t{1} << 36, &s.bufferBytes);
  r.Number("buffer.reconnect_bytes", 64 * 1024, uint64_t{1} << 31, &s.reconnectBufferBytes);
  r.Number("jetstream.buffer_bytes", 64 * 1024, uint64_t{1} << 36, &s.jetStreamBufferBytes);
  r.Number("in.sender_state_bytes", 64 * 1024, uint64_t{1} << 32, &s.senderStateBytes);
  r.Number("log.interval", 1, 86400, &s.logIntervalSeconds);
  r.Number("stop.timeout_ms", 100, 600000, &s.stopTimeoutMs);
  if (!r.ok()) {
    return false;
  }
  *settings = std::move(s);
  return true;
}

}  // namespace natsbridge
