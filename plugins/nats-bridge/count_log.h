// The bridge's counts in the log: once per `log.interval`, one warning line with what each count
// gained since the last line (drops, refusals, copies, malformed messages, reconnects, ...), and
// no line when nothing did. A flood costs one line per interval, never more.
//
// Threads: the publishing thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "plugins/nats-bridge/bridge_counters.h"
#include "plugins/nats-bridge/jetstream_link.h"

namespace natsbridge {

// What the log counts beside BridgeCounters.
struct OtherCounts {
  uint64_t droppedCore = 0;
  uint64_t droppedJetStream = 0;
  uint64_t presenceMalformed = 0;
};

class CountLog {
 public:
  using Clock = std::chrono::steady_clock;

  // `host`: the host token, named in some lines.
  CountLog(LogFunc log, int intervalSeconds, std::string host);

  // Starts the first interval.
  void Start(Clock::time_point now) { m_next = now + m_interval; }
  // Logs the line when the interval is over at `now` (or at once with `force`).
  void Report(Clock::time_point now, bool force, const BridgeCounters& counters,
              const OtherCounts& other);

 private:
  void Add(uint64_t count, const std::string& what);

  const LogFunc m_log;
  const std::chrono::seconds m_interval;
  const std::string m_host;
  Clock::time_point m_next;
  std::string m_line;                                  // being built
  std::unordered_map<std::string, uint64_t> m_logged;  // each count as last logged, by what
};

}  // namespace natsbridge
