/*
 * Builds the bridge's periodic warning line of count changes. Report runs at most once per
 * interval unless forced, rebuilds the line by calling Add for every count in a fixed order, and
 * writes it only when some count moved. Add compares each cumulative count with the value last
 * logged under the same label, kept in m_logged, so the line shows gains and not totals.
 */
#include "plugins/nats-bridge/count_log.h"

#include <tiloserver/tilo_plugin.h>

namespace natsbridge {

CountLog::CountLog(LogFunc log, int intervalSeconds, std::string host)
    : m_log(std::move(log)), m_interval(intervalSeconds), m_host(std::move(host)) {}

void CountLog::Add(uint64_t count, const std::string& what) {
  // operator[] makes a zero entry the first time a label is seen, so a count's first report logs
  // its whole value.
  uint64_t& logged = m_logged[what];
  if (count != logged) {
    // The gain is the difference from the last logged value. For example, with 1000 logged and a
    // count now at 1003, "3 <what>" is added. Items after the first are joined with ", ".
    m_line += (m_line.empty() ? "" : ", ") + std::to_string(count - logged) + " " + what;
    logged = count;
  }
}

void CountLog::Report(Clock::time_point now, bool force, const BridgeCounters& counters,
                      const OtherCounts& other) {
  // `force` skips the interval check, as at the stop; a report inside the interval returns before
  // any count is read or remembered.
  if (!force && now < m_next) {
    return;
  }
  // The next deadline counts from `now`, so a late or forced report starts a full interval of its
  // own.
  m_next = now + m_interval;
  m_line.clear();
  Add(other.droppedCore, "events dropped (buffer full)");
  Add(other.droppedJetStream, "JetStream events dropped (buffer full)");
  Add(counters.publishFailed.load(), "events dropped (broker refused)");
  Add(counters.refused.load(), "incoming events refused by the core");
  Add(counters.jetStreamPublishFailed.load(),
      "JetStream publishes not acknowledged (published again)");
  Add(counters.duplicates.load(), "incoming JetStream copies dropped (already posted)");
  Add(counters.missed.load(), "incoming JetStream events missing in a sender's sequence");
  Add(counters.rejectedOrigin.load(),
      "incoming JetStream messages rejected (origin not a bridge's, or not its message ID's)");
  Add(counters.rejectedSequence.load(),
      "incoming JetStream messages rejected (sequence beyond what the sender can have sent)");
  Add(counters.answersDropped.load(), "answers dropped (larger than the broker's max payload)");
  Add(counters.disconnects.load(), "disconnects");
  Add(counters.reconnects.load(), "reconnects");
  // Index 0 is labelled "another kind", and every other fault by its WireFaultName. The label is
  // also the m_logged key, so each fault kind is counted on its own.
  for (int i = 0; i < kWireFaultCount; ++i) {
    Add(counters.malformedBy[i].load(),
        std::string("malformed messages dropped (") +
            (i == 0 ? "another kind" : WireFaultName(static_cast<WireFault>(i))) + ")");
  }
  Add(other.presenceMalformed,
      "malformed presence announcements dropped (on _tilo.host." + m_host + ")");
  Add(counters.foreignSameOrigin.load(),
      "messages dropped with this host's origin: another running bridge uses host token \"" +
          m_host + "\"; give each its own `host`");
  // With no gains nothing is written. m_logged is also left as it was, because Add changes it only
  // when a count moved.
  if (!m_line.empty()) {
    m_log(TILO_LOG_WARNING, "in the last " + std::to_string(m_interval.count()) + " s: " + m_line);
  }
}

}  // namespace natsbridge
