#include "plugins/nats-bridge/setting_names.h"

#include <algorithm>

// Every key ParseSettings asks for (a test holds the two together); '!' marks a secret.
TILO_SETTINGS_KEYS(
    "servers host id !token !credentials tls tls.ca buffer.bytes buffer.reconnect_bytes "
    "out.mask0 out.mask1 out.mask2 out.mask3 out.mask4 out.mask5 out.mask6 out.mask7 out.mask8 "
    "out.subject out.jetstream in.*.subject in.*.guarantee in.*.durable in.sender_state_bytes "
    "jetstream.stream jetstream.discard jetstream.max_age jetstream.max_bytes "
    "jetstream.max_in_flight jetstream.replicas jetstream.ack_timeout_ms jetstream.buffer_bytes "
    "request.subject request.mask0 request.mask1 request.mask2 request.mask3 request.mask4 "
    "request.mask5 request.mask6 request.mask7 request.mask8 request.class request.type "
    "request.answer request.collect_ms request.timeout_ms stop.timeout_ms log.interval");

namespace natsbridge {
namespace {

size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// For "in.N.guarantee" or "in.N.durable": "in.N.subject", which ParseSettings asks for first
// and without which it asks for neither. "" for other keys.
std::string SubjectOfGroup(const std::string& key) {
  if (key.compare(0, 3, "in.") != 0) {
    return "";
  }
  size_t dot = key.find('.', 3);
  if (dot == std::string::npos) {
    return "";
  }
  std::string field = key.substr(dot + 1);
  if (field != "guarantee" && field != "durable") {
    return "";
  }
  return key.substr(0, dot) + ".subject";
}

}  // namespace

std::string NearestKey(const std::string& key, const std::set<std::string>& known) {
  std::string nearest;
  size_t best = std::string::npos;
  for (const std::string& candidate : known) {
    size_t distance = EditDistance(key, candidate);
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  // Beyond a third of the key's length the "nearest" key is a guess that misleads.
  return best <= std::max<size_t>(2, key.size() / 3) ? nearest : std::string();
}

bool ParseSettingsStrictly(const SettingLookup& lookup, const std::vector<std::string>& keys,
                           const std::string& defaultHost, Settings* settings,
                           std::vector<std::string>* errors) {
  std::set<std::string> asked;
  std::string error;
  bool parsed = ParseSettings(
      [&](const char* key) -> const char* {
        asked.insert(key);
        return lookup(key);
      },
      defaultHost, settings, &error);
  errors->clear();
  for (const std::string& key : keys) {
    if (asked.count(key) != 0) {
      continue;
    }
    std::string subject = SubjectOfGroup(key);
    if (!subject.empty() && asked.count(subject) != 0) {
      errors->push_back("setting \"" + key + "\" without \"" + subject + "\"");
      continue;
    }
    std::string line = "unknown setting \"" + key + "\"";
    std::string nearest = NearestKey(key, asked);
    if (!nearest.empty()) {
      line += " (did you mean \"" + nearest + "\"?)";
    }
    errors->push_back(line);
  }
  if (!parsed) {
    errors->push_back(error);
  }
  return errors->empty();
}

}  // namespace natsbridge
