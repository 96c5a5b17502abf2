/*
 * Hands the bridge's counts and state to the host's metrics and health. Register asks the host
 * once for a handle per series, and each later Update reports counters as the gain since the
 * previous report, sets the gauges outright, and reports health only when its state or reason
 * changed. When the api has no counter function, both methods return at once, so nothing is ever
 * reported for a test process.
 */
#include "plugins/nats-bridge/bridge_metrics.h"

#include <string>

#include "plugins/nats-bridge/bridge.h"

namespace natsbridge {

void BridgeMetrics::Register(const HostMetricsApi& api) {
  m_api = api;
  // Only the counter function is tested; the same test in Update keeps every later call away from
  // an api without one.
  if (m_api.counter == nullptr) {
    return;
  }
  // Each series starts with reported 0, so the first Update adds the whole count gathered since
  // the bridge started.
  auto counter = [this](const char* name, const std::string& labels, const char* help) {
    return Series{m_api.counter(name, labels.c_str(), help), 0};
  };
  m_published = counter("nats_published", "", "Events the broker took (JetStream: acknowledged)");
  m_received = counter("nats_received", "", "Messages from NATS posted into the service");
  m_refused = counter("nats_refused", "", "Messages from NATS the service refused (queue full)");
  m_reconnects = counter("nats_reconnects", "", "Connections to a broker made again");
  m_disconnects = counter("nats_disconnects", "", "Connections to a broker lost");
  const char* dropped = "Events not published, by reason";
  // These three series share the name nats_dropped and its help text and differ only in their
  // reason label, so they read as one metric split by reason.
  m_droppedCore = counter("nats_dropped", "reason=\"buffer_full\"", dropped);
  m_droppedJetStream = counter("nats_dropped", "reason=\"jetstream_buffer_full\"", dropped);
  m_droppedRefusedByBroker = counter("nats_dropped", "reason=\"broker_refused\"", dropped);
  m_droppedSameOrigin =
      counter("nats_same_origin", "",
              "Messages dropped with this host's origin from another bridge (host token taken)");
  for (int i = 0; i < kWireFaultCount; ++i) {
    // Index 0 is WireFault kNone, which counts events of another kind than expected, so it is
    // labelled "kind"; every other index takes its WireFaultName.
    std::string reason = i == 0 ? "kind" : WireFaultName(static_cast<WireFault>(i));
    m_malformed[i] = counter("nats_malformed", "reason=\"" + reason + "\"",
                             "Messages from NATS dropped for not following the wire format");
  }
  m_jetStreamPublishFailed =
      counter("nats_jetstream_publish_failed", "",
              "JetStream publishes refused or not acknowledged in time (each published again)");
  m_duplicates = counter("nats_duplicates", "",
                         "JetStream messages dropped as already posted (copies, or late)");
  m_missed =
      counter("nats_missed", "", "JetStream events a sender's sequence skipped (never received)");
  m_answersDropped = counter("nats_answers_dropped", "",
                             "Answers to another host larger than the broker's max payload");
  const char* rejected = "JetStream messages no bridge can have sent, by why";
  m_rejectedOrigin = counter("nats_rejected", "reason=\"origin\"", rejected);
  m_rejectedSequence = counter("nats_rejected", "reason=\"sequence\"", rejected);
  m_sendersForgotten = counter("nats_senders_forgotten", "",
                               "JetStream senders forgotten, least recently heard first, to stay "
                               "within in.sender_state_bytes");
  m_reconnectBuffered =
      counter("nats_reconnect_buffered", "",
              "Core NATS events handed to the client while no broker was connected (sent when one "
              "is, unless the stop comes first)");
  m_presenceMalformed =
      counter("nats_presence_malformed", "",
              "Announcements on the host token's presence subject not of a bridge's form");
  m_senderStateBytes = m_api.gauge("nats_sender_state_bytes", "",
                                   "Bytes the JetStream subscriptions keep of their senders");
  m_senderStateLimit = m_api.gauge("nats_sender_state_limit_bytes", "",
                                   "The bound of nats_sender_state_bytes (in.sender_state_bytes)");
  m_connected = m_api.gauge("nats_connected", "", "1 while a broker is connected");
  m_jetStreamPending =
      m_api.gauge("nats_jetstream_pending", "",
                  "JetStream events kept until acknowledged (waiting and in flight)");
  m_jetStreamUnacknowledged =
      m_api.gauge("nats_jetstream_unacknowledged", "",
                  "JetStream events published, awaiting their acknowledgement");
  m_held = m_api.gauge("nats_held", "",
                       "Incoming JetStream events kept past a hole in their sender's sequence");
}

void BridgeMetrics::Advance(Series& series, uint64_t now) {
  // Adds only what the counter gained: with reported 7 and now 10 the host gets 3 and reported
  // becomes 10; an unchanged count makes no host call.
  if (now != series.reported) {
    m_api.add(series.metric, static_cast<int64_t>(now - series.reported));
    series.reported = now;
  }
}

void BridgeMetrics::Update(const BridgeCounters& counters, const BridgeReadings& readings) {
  if (m_api.counter == nullptr) {
    return;
  }
  Advance(m_published, counters.published.load());
  Advance(m_received, counters.received.load());
  Advance(m_refused, counters.refused.load());
  Advance(m_reconnects, counters.reconnects.load());
  Advance(m_disconnects, counters.disconnects.load());
  // The Outbox's buffer-full drops and the sender-table and presence figures come through
  // readings, not BridgeCounters.
  Advance(m_droppedCore, readings.droppedCore);
  Advance(m_droppedJetStream, readings.droppedJetStream);
  Advance(m_droppedRefusedByBroker, counters.publishFailed.load());
  Advance(m_droppedSameOrigin, counters.foreignSameOrigin.load());
  for (int i = 0; i < kWireFaultCount; ++i) {
    Advance(m_malformed[i], counters.malformedBy[i].load());
  }
  Advance(m_jetStreamPublishFailed, counters.jetStreamPublishFailed.load());
  Advance(m_duplicates, counters.duplicates.load());
  Advance(m_missed, counters.missed.load());
  Advance(m_answersDropped, counters.answersDropped.load());
  Advance(m_rejectedOrigin, counters.rejectedOrigin.load());
  Advance(m_rejectedSequence, counters.rejectedSequence.load());
  Advance(m_sendersForgotten, readings.sendersForgotten);
  Advance(m_presenceMalformed, readings.presenceMalformed);
  Advance(m_reconnectBuffered, counters.reconnectBuffered.load());
  // Gauges are set on every call, changed or not, because they are levels rather than running
  // totals.
  m_api.set(m_senderStateBytes, static_cast<int64_t>(readings.senderStateBytes));
  m_api.set(m_senderStateLimit, static_cast<int64_t>(readings.senderStateLimit));
  m_api.set(m_connected, readings.connected ? 1 : 0);
  m_api.set(m_jetStreamPending, static_cast<int64_t>(counters.jetStreamPending.load()));
  m_api.set(m_jetStreamUnacknowledged,
            static_cast<int64_t>(counters.jetStreamUnacknowledged.load()));
  m_api.set(m_held, static_cast<int64_t>(counters.held.load()));
  // While no broker is connected, the not-connected reason wins over any degraded one; a null
  // reason means healthy, e.g. connected with degradedReason null gives TILO_HEALTH_OK.
  const char* reason = !readings.connected ? readings.notConnectedReason : readings.degradedReason;
  int health = reason == nullptr ? TILO_HEALTH_OK : TILO_HEALTH_DEGRADED;
  // The reasons are compared as pointers, not as text. m_health starts at -1, so the first Update
  // always reports health, and later calls report it only when the state or the reason pointer
  // changed.
  if (health != m_health || reason != m_reason) {
    m_health = health;
    m_reason = reason;
    m_api.health(health, reason);
  }
}

}  // namespace natsbridge
