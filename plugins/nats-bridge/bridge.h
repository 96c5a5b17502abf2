// The NATS bridge: local events out to NATS subjects, NATS messages in as local events, and
// local requests asked of the other hosts.
//
// Threads: OnEvent runs on the core's delivery thread and only frames the event into the
// bounded Outbox. One publishing thread of the bridge's own takes frames from it and publishes
// them (core NATS, or JetStream with acknowledgement and retries while the broker is away),
// sends the answers collected for other hosts' requests, sets up JetStream streams and
// consumers once the broker is reachable, and logs drop and reconnect counts once per interval.
// The client library's threads deliver incoming messages (OnMessage), which are posted into the
// core. OnRequest runs on a Read call thread and waits there for the remote answers.
//
// Ownership: the bridge owns its connection, subscriptions and thread. Start, then Stop, from
// one thread (the plug-in's Load and Close); the destructor stops a running bridge. Stop waits
// for the connection's closed callback, the last the client calls; the plug-in still ends the
// client library (nats_CloseAndWait) before it destroys the bridge, so that no thread of the
// library is left when the plug-in's file is closed.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <tiloserver/tilo_plugin.h>
#include "plugins/nats-bridge/bridge_metrics.h"
#include "plugins/nats-bridge/loop_guard.h"
#include "plugins/nats-bridge/outbox.h"
#include "plugins/nats-bridge/settings.h"
#include "plugins/nats-bridge/wire_format.h"

namespace natsbridge {

// Writes one log line at a TILO_LOG_* level; any thread.
using LogFunc = std::function<void(int level, const std::string& line)>;

// Counts since start; any thread may read them.
struct BridgeCounters {
  std::atomic<uint64_t> published{0};      // frames the broker took (JetStream: acknowledged)
  std::atomic<uint64_t> publishFailed{0};  // core frames the client refused (dropped)
  std::atomic<uint64_t> received{0};       // messages posted into the core
  std::atomic<uint64_t> refused{0};        // incoming messages the core refused
  std::atomic<uint64_t> malformed{0};      // incoming messages that were not events
  // The malformed ones by why (WireFault; kNone counts events of another kind than expected).
  std::atomic<uint64_t> malformedBy[kWireFaultCount] = {};
  // Core NATS messages with this bridge's own origin: the client never echoes the bridge's own
  // publishes, so another running bridge uses the same host token.
  std::atomic<uint64_t> foreignSameOrigin{0};
  std::atomic<uint64_t> disconnects{0};
  std::atomic<uint64_t> reconnects{0};
};

class Bridge {
 public:
  Bridge(Settings settings, CoreCallbackFunc post, LogFunc log);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Connects (without waiting for a broker that is not there yet: the client keeps trying) and
  // starts the publishing thread. False with a reason in `error` when the settings cannot be
  // used (a credentials or CA file that cannot be read, say).
  bool Start(std::string* error);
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
  struct Subscription {
    Bridge* bridge;
    InSubject in;
    natsSubscription* sub = nullptr;
  };
  // Answers collected for another host's request, until its deadline.
  struct RemoteRequest {
    std::string reply;
    std::chrono::steady_clock::time_point deadline;
    std::vector<uint8_t> answers;
  };

  static void OnMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
  static void OnRemoteRequest(natsConnection* nc, natsSubscription* sub, natsMsg* msg,
                              void* closure);
  static void OnDisconnected(natsConnection* nc, void* closure);
  static void OnReconnected(natsConnection* nc, void* closure);
  static void OnClosed(natsConnection* nc, void* closure);

  void Publisher();
  bool SetUpJetStream();
  bool EnsureStream();
  // Publishes `frame`; false when a JetStream frame must be tried again later.
  bool Publish(const Frame& frame);
  void Deliver(Subscription* subscription, natsMsg* msg);
  int32_t Post(const CoreEventFields& fields);
  void SendDueAnswers(std::chrono::steady_clock::time_point now);
  void LogCounts(std::chrono::steady_clock::time_point now);
  // Says once, with the broker's reason, that the client closed the connection for good.
  void ReportUnexpectedClose();
  // Hands the counts to the service's metrics and the connection's state to its health.
  void UpdateMetrics();
  // The message for `event` (prefix and payload) into `out`, PrefixSize(event) + dataSize bytes.
  void EncodeInto(MessageKind kind, const CoreEventFields& event, uint8_t* out);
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
  const uint64_t m_runId;  // tells this run's JetStream message IDs from an earlier run's

  natsOptions* m_options = nullptr;
  natsConnection* m_connection = nullptr;
  jsCtx* m_jetStream = nullptr;
  std::vector<std::unique_ptr<Subscription>> m_subscriptions;
  natsSubscription* m_requestSubscription = nullptr;
  std::thread m_publisher;
  Outbox m_outbox;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_callbacks{0};  // client threads inside a callback of the bridge
  LoopGuard m_loopGuard;            // registered from Start to Stop
  std::atomic<uint64_t> m_sequence{0};
  std::atomic<uint32_t> m_nextKey;
  BridgeCounters m_counters;

  std::mutex m_closedMutex;
  std::condition_variable m_closedChanged;
  bool m_closed = false;  // guarded by m_closedMutex

  std::mutex m_requestMutex;
  std::map<uint32_t, RemoteRequest> m_remoteRequests;  // guarded by m_requestMutex

  // Delivery thread only. Forgotten whole when it grows past kMaxRoutes.
  static constexpr size_t kMaxRoutes = 4096;
  std::unordered_map<uint64_t, Route> m_routes;

  // Publishing thread only.
  bool m_jetStreamReady = false;
  std::chrono::steady_clock::time_point m_nextSetUp;
  std::chrono::steady_clock::time_point m_nextLog;
  uint64_t m_loggedDrops[2] = {0, 0};
  uint64_t m_loggedFailed = 0;
  uint64_t m_loggedDisconnects = 0;
  uint64_t m_loggedReconnects = 0;
  uint64_t m_loggedRefused = 0;
  uint64_t m_loggedMalformed[kWireFaultCount] = {};
  uint64_t m_loggedSameOrigin = 0;
  bool m_closeReported = false;
  const char* m_closeReason = "no broker reachable";
  HostMetricsApi m_metricsApi;  // set before Start
  BridgeMetrics m_metrics;
};

}  // namespace natsbridge
