// The bridge's settings, read from the key/value pairs of its settings file (plugins/<name>.conf).
//
// ParseSettings is a pure function over a lookup: it asks `lookup` for each key it knows and
// builds a Settings, or says in `error` what is wrong with the first bad value. It never logs and
// never touches a file itself (only the names of files it is given are checked later, when they
// are used). Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <tiloserver/tilo_plugin.h>

namespace natsbridge {

enum class Guarantee { kCore, kJetStream };

// One subscription whose messages are posted into the local core.
struct InSubject {
  std::string subject;  // NATS subject, wildcards allowed
  Guarantee guarantee = Guarantee::kCore;
  std::string durable;  // JetStream consumer name, one per host and subscription
};

struct Settings {
  uint32_t pluginId = 0x4E415453u;  // "NATS"
  std::string host;                 // this host's subject token
  std::vector<std::string> servers;
  std::string credentialsFile;  // never logged
  std::string token;            // never logged
  bool tls = false;
  std::string tlsCaFile;

  // Out: the masks the core matches local events against, and the subject they go to.
  uint32_t outMask[TILO_INTEREST_MASK_COUNT] = {};
  std::string outSubject = "tilo.{host}.{type}.{class}";
  // Published subjects that match one of these patterns go through JetStream (acknowledged,
  // kept while the broker is away); all others through core NATS.
  std::vector<std::string> jetStreamSubjects;
  std::string jetStreamStream = "tilo-{host}";  // the stream this host publishes into
  int jetStreamReplicas = 1;
  // The stream's limits. A full stream drops its oldest messages (or, with discard "new",
  // refuses new ones): the disk stays bounded either way.
  int64_t jetStreamMaxBytes = int64_t{1} << 30;
  int64_t jetStreamMaxAgeSeconds = 7 * 86400;  // 0: no age limit
  bool jetStreamDiscardNew = false;
  int jetStreamAckTimeoutMs = 5000;  // a publish not acknowledged by then is logged and repeated
  int jetStreamMaxInFlight = 4096;   // publishes awaiting their acknowledgement at most

  std::vector<InSubject> in;

  // Requests: local requests matching these masks are asked of the other hosts, which post
  // them as requests of `requestType` and `requestClass` (a Read call does not say the type and
  // class of the request it serves).
  uint32_t requestMask[TILO_INTEREST_MASK_COUNT] = {};
  std::string requestSubject = "tilo.request";
  uint32_t requestType = TILO_TYPE_SELECTOR_0;
  uint32_t requestClass = 0;
  bool answerRequests = false;  // take other hosts' requests and answer them
  int requestTimeoutMs = 1000;  // how long a local request waits for remote answers
  int collectMs = 200;          // how long answers to a remote request are collected

  size_t bufferBytes = 8u << 20;            // bound of events waiting for core NATS
  size_t reconnectBufferBytes = 8u << 20;   // the client's buffer of core NATS publishes while
                                            // no broker is connected
  size_t jetStreamBufferBytes = 64u << 20;  // bound of events waiting for JetStream
  size_t senderStateBytes = 8u << 20;       // bound of what JetStream subscriptions keep per sender
  int logIntervalSeconds = 10;              // drops and reconnects are summed over this
  int stopTimeoutMs = 3000;  // the stop's bound for the last publishes, acknowledgements and close
};

using SettingLookup = std::function<const char*(const char* key)>;

// The settings `lookup` yields, with defaults for absent keys but "servers", which is required;
// `defaultHost` stands for an absent "host". False with a one-line reason in `error` for a
// malformed value.
bool ParseSettings(const SettingLookup& lookup, const std::string& defaultHost, Settings* settings,
                   std::string* error);

// Whether `subject` matches `pattern`, whose tokens may be `*` (one token) or a final `>` (one
// or more tokens).
bool SubjectMatches(const std::string& pattern, const std::string& subject);

// A valid subject or pattern: non-empty tokens of [a-z0-9_-] (or wildcards when `wildcards`),
// separated by dots.
bool ValidSubject(const std::string& subject, bool wildcards);

// `pattern` with {host}, {type} and {class} replaced (type and class as 8 lower-case hex digits).
std::string ExpandSubject(const std::string& pattern, const std::string& host, uint32_t type,
                          uint32_t eventClass);

// The host token for a machine name: lower case, characters outside [a-z0-9_-] become '-'.
std::string HostToken(const std::string& name);

}  // namespace natsbridge
