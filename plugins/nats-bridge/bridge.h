// The NATS bridge: local events out to NATS subjects, NATS messages in as local events, and
// local requests asked of the other hosts.
//
// Threads: OnEvent runs on the core's delivery thread and only frames the event into the
// bounded Outbox. One publishing thread of the bridge's own connects (so that no entry of the
// plug-in waits for a broker), takes frames from the Outbox and publishes them: core NATS frames
// at once, JetStream frames asynchronously with a bounded number awaiting acknowledgement, in
// their order, repeated in that order when one is not acknowledged. A JetStream frame that waits
// never holds up a core frame. The same thread sets up (and reconciles) the stream and the
// durable consumers once the broker is reachable, sends the answers collected for other hosts'
// requests, and logs drop and reconnect counts once per interval. The client library's threads
// deliver incoming messages (Receiver), which are posted into the core, and publish
// acknowledgements (JetStreamPublisher). OnRequest runs on a Read call thread and waits there
// for the remote answers (RemoteRequests).
//
// The bridge is the façade over its parts, each with one promise: JetStreamPublisher (JetStream
// out, in order, once), JetStreamLink (the stream and the durable consumers), Receiver and its
// SenderTable (messages in, once and in order per sender, no sender trusted), RemoteRequests,
// Presence (the host token's other runs), CountLog and BridgeMetrics (what it reports), and the
// LoopGuard (no event back out that a bridge of the service posted).
//
// JetStream consumers are durable: they belong to the host, not to a run. A stop never deletes
// one; the next start binds to it and resumes after the last acknowledged message. A message is
// acknowledged once the core accepted its post; at the stop, what arrived but was not posted is
// handed back (nak) so that it comes first, in order, to the next run.
//
// Ownership: the bridge owns its connection, subscriptions and thread. Start, then Stop, from
// one thread (the plug-in's Load and Close); the destructor stops a running bridge. Stop is
// bounded by the stop time-out whatever the broker does, and waits for the connection's closed
// callback, the last the client calls; the plug-in still ends the client library
// (nats_CloseAndWait) before it destroys the bridge, so that no thread of the library is left
// when the plug-in's file is closed.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <tiloserver/tilo_plugin.h>
#include "plugins/nats-bridge/bridge_counters.h"
#include "plugins/nats-bridge/bridge_metrics.h"
#include "plugins/nats-bridge/count_log.h"
#include "plugins/nats-bridge/jetstream_link.h"
#include "plugins/nats-bridge/jetstream_publisher.h"
#include "plugins/nats-bridge/loop_guard.h"
#include "plugins/nats-bridge/outbox.h"
#include "plugins/nats-bridge/presence.h"
#include "plugins/nats-bridge/receiver.h"
#include "plugins/nats-bridge/remote_requests.h"
#include "plugins/nats-bridge/sender_table.h"
#include "plugins/nats-bridge/settings.h"
#include "plugins/nats-bridge/wire_format.h"

namespace natsbridge {

class Bridge {
 public:
  Bridge(Settings settings, CoreCallbackFunc post, LogFunc log);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Prepares the connection and starts the publishing thread, which connects (the client keeps
  // trying while no broker is reachable). Never waits for a broker. False with a reason in
  // `error` when the settings cannot be used (a credentials or CA file that cannot be read, say).
  bool Start(std::string* error);
  // Waits until the first connection is up and the core NATS subscriptions are known to the
  // broker; false when that did not happen within `timeout`.
  bool WaitUntilConnected(std::chrono::milliseconds timeout);
  // The host's metric and health functions, registered by Start; call before it. Without them
  // (a test process) the bridge publishes no figures.
  void SetMetricsApi(const HostMetricsApi& api) { m_metricsApi = api; }
  // Stops taking events, publishes what can go at once, closes the connection and joins the
  // thread. Afterwards no thread of the bridge or of its connection calls `post`.
  void Stop();

  // Delivery thread: a local event the core matched against the out masks.
  void OnEvent(const CoreEventFields& event);
  // Read call thread: a local request with a non-zero key. Publishes it, posts every answer
  // that comes back within the request time-out with that key, then returns.
  void OnRequest(const void* data, uint32_t dataSize, uint32_t requestKey);

  const BridgeCounters& counters() const { return m_counters; }
  uint64_t dropped(bool jetStream) const { return m_outbox.dropped(jetStream); }

 private:
  static void OnRemoteRequest(natsConnection* nc, natsSubscription* sub, natsMsg* msg,
                              void* closure);
  static void OnPresence(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
  static void OnDisconnected(natsConnection* nc, void* closure);
  static void OnReconnected(natsConnection* nc, void* closure);
  static void OnClosed(natsConnection* nc, void* closure);

  bool Connected() const;
  bool SetAccess(natsOptions* options, std::string* error) const;
  void Connect();
  void Publisher();
  void Stopping(std::deque<Frame>* frames);
  void RouteFrames(std::deque<Frame>* frames);
  // Takes the JetStream acknowledgements; a refusal that may mean the stream changed sets it up
  // again.
  void TakeAcks(std::chrono::steady_clock::time_point now);
  // Makes (or checks, after a reconnect) the stream and the durable consumers.
  void SetUpJetStream();
  void EnsureStream();
  void RenewOrigin();
  void PublishCore(const Frame& frame);
  void LogOnce(int level, std::string* last, const std::string& line);
  int32_t Post(const CoreEventFields& fields);
  void LogCounts(std::chrono::steady_clock::time_point now, bool force = false);
  // Says this run is here on the host token's presence subject, and reports (log and health)
  // another running bridge heard there.
  void CheckPresence(std::chrono::steady_clock::time_point now);
  // Says once, with the broker's reason, that the client closed the connection for good.
  void ReportUnexpectedClose();
  // Hands the counts to the service's metrics and the connection's state to its health.
  void UpdateMetrics();
  // The message for `event` (prefix and payload) into `out`, `prefixSize` (PrefixSize(event))
  // + dataSize bytes.
  void EncodeInto(MessageKind kind, const CoreEventFields& event, size_t prefixSize, uint8_t* out);
  std::vector<uint8_t> Encode(MessageKind kind, const CoreEventFields& event);
  // Where an event of this type and class goes; remembered per type and class.
  struct Route {
    std::string subject;
    bool jetStream = false;
  };
  const Route& RouteOf(uint32_t type, uint32_t eventClass);

  // Constant after construction.
  const Settings m_settings;
  const CoreCallbackFunc m_post;
  const LogFunc m_log;
  const uint64_t m_origin;
  const uint64_t m_runId;         // tells this run's JetStream messages from an earlier run's
  const std::string m_runOrigin;  // the first Tilo-Origin of this run's JetStream messages
  Presence m_presence;            // announces it

  natsOptions* m_options = nullptr;
  // Set once by the publishing thread; read by OnRequest too.
  std::atomic<natsConnection*> m_connection{nullptr};
  jsCtx* m_jetStream = nullptr;
  JetStreamLink m_link;  // publishing thread only
  CountLog m_countLog;   // publishing thread only
  std::vector<std::unique_ptr<Subscription>> m_subscriptions;
  natsSubscription* m_requestSubscription = nullptr;
  // On the host token's presence subject (see presence.h).
  natsSubscription* m_presenceSubscription = nullptr;
  std::thread m_publisher;
  Outbox m_outbox;
  Receiver m_receiver;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_callbacks{0};  // client threads inside a callback of the bridge
  LoopGuard m_loopGuard;            // registered from Start to Stop
  std::atomic<uint64_t> m_sequence{0};
  BridgeCounters m_counters;
  JetStreamPublisher m_jetStreamOut;  // publishing thread (and the client's acknowledgements)
  RemoteRequests m_requests;          // requests asked of, and taken in from, the other hosts

  std::mutex m_closedMutex;
  std::condition_variable m_closedChanged;
  bool m_closed = false;                    // guarded by m_closedMutex
  bool m_connected = false;                 // guarded by m_closedMutex: the first connection is up
  std::atomic<bool> m_disconnected{false};  // a disconnect the publisher has not seen yet
  std::atomic<bool> m_reconnected{false};   // a reconnect the publisher has not seen yet
  std::chrono::steady_clock::time_point m_stopDeadline;  // written before the Outbox stops

  // Delivery thread only. Forgotten whole when it grows past kMaxRoutes.
  static constexpr size_t kMaxRoutes = 4096;
  std::unordered_map<uint64_t, Route> m_routes;

  // Publishing thread only.
  std::string m_lastConnectError;
  bool m_jetStreamReady = false;  // the stream matches the settings
  bool m_consumersReady = false;  // every JetStream subscription is bound
  std::chrono::steady_clock::time_point m_nextSetUp;
  bool m_sharedToken = false;  // another running bridge uses this host token
  const std::string m_sharedTokenReason;
  const std::string m_consumerInUseReason;
  bool m_closeReported = false;
  const char* m_closeReason = "no broker reachable";
  HostMetricsApi m_metricsApi;  // set before Start
  BridgeMetrics m_metrics;
};

}  // namespace natsbridge
