// The bridge's figures on the service's metrics endpoint, and its health: the counters of
// BridgeCounters and the Outbox as Prometheus counters (tiloserver_plugin_nats_*_total), whether
// a broker is connected and the JetStream events still to be acknowledged as gauges, and
// "degraded" while no broker is connected.
//
// The host functions come in as pointers (HostMetricsApi), so that the bridge's parts also run
// in a test process that has no host: without them nothing is published. The calls are made from
// the bridge's own code, which is how the host knows the plug-in they are for.
//
// Update copies what the counters gained since the last call, so counting stays one relaxed
// atomic increment where it happens; it runs on the publishing thread, whose loop turns at least
// every 100 ms. Threads: Register, then Update from one thread at a time.
#pragma once

#include <cstdint>

#include <tiloserver/tilo_plugin.h>
#include "plugins/nats-bridge/wire_format.h"

namespace natsbridge {

struct BridgeCounters;

// The host's metric and health functions (tilo_metric_counter and the others).
struct HostMetricsApi {
  TiloMetric* (*counter)(const char* name, const char* labels, const char* help) = nullptr;
  TiloMetric* (*gauge)(const char* name, const char* labels, const char* help) = nullptr;
  void (*add)(TiloMetric* metric, int64_t delta) = nullptr;
  void (*set)(TiloMetric* metric, int64_t value) = nullptr;
  int (*health)(int state, const char* reason) = nullptr;
};

// What Update reads besides BridgeCounters.
struct BridgeReadings {
  uint64_t droppedCore = 0;       // core NATS events dropped, buffer full
  uint64_t droppedJetStream = 0;  // JetStream events dropped, buffer full
  bool connected = false;
  uint64_t senderStateBytes = 0;   // what the JetStream subscriptions keep of their senders
  uint64_t sendersForgotten = 0;   // senders forgotten to keep within the bound
  uint64_t senderStateLimit = 0;   // the bound
  uint64_t presenceMalformed = 0;  // announcements on the presence subject not of a bridge
  const char* notConnectedReason = "no broker reachable";  // the health's reason while not
  // Connected but degraded for this reason (a string that outlives the bridge's run); null: ok.
  const char* degradedReason = nullptr;
};

class BridgeMetrics {
 public:
  // Registers every metric. With an api of null pointers, nothing is registered and Update does
  // nothing.
  void Register(const HostMetricsApi& api);
  void Update(const BridgeCounters& counters, const BridgeReadings& readings);

 private:
  struct Series {
    TiloMetric* metric = nullptr;
    uint64_t reported = 0;
  };
  void Advance(Series& series, uint64_t now);

  HostMetricsApi m_api;
  Series m_published;
  Series m_received;
  Series m_refused;
  Series m_reconnects;
  Series m_disconnects;
  Series m_droppedCore;
  Series m_droppedJetStream;
  Series m_droppedRefusedByBroker;
  Series m_droppedSameOrigin;
  Series m_malformed[kWireFaultCount];
  Series m_jetStreamPublishFailed;
  Series m_duplicates;
  Series m_missed;
  Series m_answersDropped;
  Series m_rejectedOrigin;
  Series m_rejectedSequence;
  Series m_sendersForgotten;
  Series m_presenceMalformed;
  Series m_reconnectBuffered;
  TiloMetric* m_senderStateBytes = nullptr;
  TiloMetric* m_senderStateLimit = nullptr;
  TiloMetric* m_connected = nullptr;
  TiloMetric* m_jetStreamPending = nullptr;
  TiloMetric* m_jetStreamUnacknowledged = nullptr;
  TiloMetric* m_held = nullptr;
  int m_health = -1;  // the state last reported; -1 before the first
  const char* m_reason = nullptr;
};

}  // namespace natsbridge
