#include "plugins/nats-bridge/bridge.h"

#include <charconv>
#include <cstring>
#include <random>

#include "plugins/nats-bridge/callback_scope.h"
#include "plugins/nats-bridge/jetstream_headers.h"
#include "plugins/nats-bridge/url_mask.h"

namespace natsbridge {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a JetStream API request waits for the server.
constexpr int64_t kJetStreamApiWaitMs = 2000;
// Below this, a connection attempt's time-out may be too short for a broker across a network.
constexpr int64_t kShortConnectTimeoutMs = 200;
// How long a write to a broker that reads nothing may block before the connection is dropped.
constexpr int64_t kWriteDeadlineMs = 2000;
// How often the publishing thread looks at the connection, deadlines and counters when idle.
constexpr milliseconds kIdleWait{100};
// Retry delay of a JetStream set-up that failed.
constexpr milliseconds kSetUpRetry{1000};
uint64_t RandomId() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

std::string Status(natsStatus status) {
  return natsStatus_GetText(status);
}

}  // namespace

Bridge::Bridge(Settings settings, CoreCallbackFunc post, LogFunc log)
    : m_settings(std::move(settings)),
      m_post(post),
      m_log(std::move(log)),
      m_origin(OriginId(m_settings.host)),
      m_runId(RandomId()),
      m_runOrigin(JetStreamOrigin(m_settings.host, m_runId)),
      m_presence(m_settings.host, m_runOrigin),
      m_link(m_settings, m_log),
      m_countLog(m_log, m_settings.logIntervalSeconds, m_settings.host),
      m_outbox(m_settings.bufferBytes, m_settings.jetStreamBufferBytes),
      m_receiver(m_settings, m_origin, m_counters, m_stopping, m_callbacks,
                 [this](const CoreEventFields& fields) { return Post(fields); }),
      m_jetStreamOut(m_settings, m_log, m_outbox, m_counters, m_callbacks, m_runOrigin),
      m_requests(
          m_settings, m_loopGuard, m_counters,
          [this](MessageKind kind, const CoreEventFields& event) { return Encode(kind, event); },
          [this](const CoreEventFields& fields) { return Post(fields); },
          static_cast<uint32_t>(m_runId) | 1u),
      m_sharedTokenReason("host token \"" + m_settings.host +
                          "\" is used by another running bridge; give each its own `host`"),
      m_consumerInUseReason("a JetStream consumer of host token \"" + m_settings.host +
                            "\" is in use by another subscriber") {}

Bridge::~Bridge() {
  Stop();
}

// The servers, and what the bridge shows them: its token or credentials, and TLS. False with
// the reason in `error`.
bool Bridge::SetAccess(natsOptions* options, std::string* error) const {
  std::vector<const char*> servers;
  for (const std::string& server : m_settings.servers) {
    servers.push_back(server.c_str());
  }
  natsStatus s = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  if (s != NATS_OK) {
    *error = "servers: " + Status(s);
    return false;
  }
  if (!m_settings.token.empty()) {
    s = natsOptions_SetToken(options, m_settings.token.c_str());
  }
  if (s == NATS_OK && !m_settings.credentialsFile.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(options, m_settings.credentialsFile.c_str(),
                                                nullptr);
    if (s != NATS_OK) {
      *error = "credentials file " + m_settings.credentialsFile + ": " + Status(s);
      return false;
    }
  }
  if (s == NATS_OK && m_settings.tls) {
    s = natsOptions_SetSecure(options, true);
    if (s == NATS_OK && !m_settings.tlsCaFile.empty()) {
      s = natsOptions_LoadCATrustedCertificates(options, m_settings.tlsCaFile.c_str());
      if (s != NATS_OK) {
        *error = "CA file " + m_settings.tlsCaFile + ": " + Status(s);
        return false;
      }
    }
  }
  if (s != NATS_OK) {
    *error = "connection options: " + Status(s);
    return false;
  }
  return true;
}

bool Bridge::Start(std::string* error) {
  std::string warning;
  if (!m_loopGuard.Register(m_settings.pluginId, &warning)) {
    m_log(TILO_LOG_WARNING, warning);
  }
  m_metrics.Register(m_metricsApi);
  natsStatus s = natsOptions_Create(&m_options);
  if (s == NATS_OK && !SetAccess(m_options, error)) {
    return false;
  }
  const size_t servers = m_settings.servers.size();
  std::string name = "tiloserver-" + m_settings.host;
  if (s == NATS_OK)
    s = natsOptions_SetName(m_options, name.c_str());
  // A host never receives what it published itself on core NATS.
  if (s == NATS_OK)
    s = natsOptions_SetNoEcho(m_options, true);
  if (s == NATS_OK)
    s = natsOptions_SetMaxReconnect(m_options, -1);
  if (s == NATS_OK)
    s = natsOptions_SetReconnectWait(m_options, 250);
  // Core NATS publishes while no broker is connected wait in the client, up to this bound; a
  // publish past it is refused (and counted).
  if (s == NATS_OK)
    s = natsOptions_SetReconnectBufSize(m_options,
                                        static_cast<int>(m_settings.reconnectBufferBytes));
  // A broker that stops reading (hung, or stopped) must not hold a writer, and with it the
  // connection's lock, for ever: a write that cannot go within this time breaks the connection,
  // which the client then makes again.
  if (s == NATS_OK)
    s = natsOptions_SetWriteDeadline(m_options, kWriteDeadlineMs);
  // The first connection is made on the publishing thread, which the stop joins: trying every
  // server once must fit in the stop's time-out, so servers that accept and never answer cannot
  // hold the stop up. Each server gets its share, 2 s at most; a list so long that its share is
  // under what a broker across a network may need is said at the start.
  int64_t share = m_settings.stopTimeoutMs / static_cast<int64_t>(servers + 1);
  int64_t connectTimeout = std::max<int64_t>(10, std::min<int64_t>(2000, share));
  if (connectTimeout < kShortConnectTimeoutMs) {
    m_log(TILO_LOG_WARNING,
          std::to_string(servers) +
              " servers within stop.timeout_ms = " + std::to_string(m_settings.stopTimeoutMs) +
              ": each has only " + std::to_string(connectTimeout) +
              " ms to answer a connection; list fewer servers "
              "or set stop.timeout_ms to " +
              std::to_string(kShortConnectTimeoutMs * static_cast<int64_t>(servers + 1)) +
              " or more");
  }
  if (s == NATS_OK)
    s = natsOptions_SetTimeout(m_options, connectTimeout);
  if (s == NATS_OK)
    s = natsOptions_SetDisconnectedCB(m_options, OnDisconnected, this);
  if (s == NATS_OK)
    s = natsOptions_SetReconnectedCB(m_options, OnReconnected, this);
  if (s == NATS_OK)
    s = natsOptions_SetClosedCB(m_options, OnClosed, this);
  if (s == NATS_OK)
    s = natsOptions_SetRetryOnFailedConnect(m_options, true, OnReconnected, this);
  if (s != NATS_OK) {
    *error = "connection options: " + Status(s);
    return false;
  }
  for (const InSubject& in : m_settings.in) {
    auto subscription = std::make_unique<Subscription>(m_settings.senderStateBytes /
                                                       std::max<size_t>(1, m_settings.in.size()));
    subscription->receiver = &m_receiver;
    subscription->in = in;
    m_subscriptions.push_back(std::move(subscription));
  }
  Clock::time_point now = Clock::now();
  m_nextSetUp = now;
  m_countLog.Start(now);
  m_publisher = std::thread(&Bridge::Publisher, this);
  return true;
}

bool Bridge::WaitUntilConnected(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_closedMutex);
  return m_closedChanged.wait_for(lock, timeout, [this] { return m_connected; });
}

bool Bridge::Connected() const {
  natsConnection* connection = m_connection.load();
  return connection != nullptr && natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
}

// Publishing thread, first of all: the connection and the core NATS subscriptions.
void Bridge::Connect() {
  natsConnection* connection = nullptr;
  natsStatus s = natsConnection_Connect(&connection, m_options);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    LogOnce(TILO_LOG_ERROR, &m_lastConnectError,
            "connecting to " + MaskUrl(m_settings.servers.front()) + ": " + Status(s) +
                "; the bridge tries again every second");
    return;
  }
  if (s == NATS_NOT_YET_CONNECTED) {
    m_log(TILO_LOG_WARNING, "no broker reachable yet; the bridge keeps trying");
  }
  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  jsOpts.Wait = kJetStreamApiWaitMs;
  jsOpts.PublishAsync.MaxPending = m_settings.jetStreamMaxInFlight;
  jsOpts.PublishAsync.AckHandler = JetStreamPublisher::OnPublishAck;
  jsOpts.PublishAsync.AckHandlerClosure = &m_jetStreamOut;
  s = natsConnection_JetStream(&m_jetStream, connection, &jsOpts);
  m_jetStreamOut.SetContext(m_jetStream);
  for (auto& subscription : m_subscriptions) {
    if (s == NATS_OK && subscription->in.guarantee == Guarantee::kCore) {
      s = natsConnection_Subscribe(&subscription->sub, connection, subscription->in.subject.c_str(),
                                   Receiver::OnMessage, subscription.get());
    }
  }
  if (s == NATS_OK) {
    s = natsConnection_Subscribe(&m_presenceSubscription, connection, m_presence.subject().c_str(),
                                 OnPresence, this);
  }
  if (s == NATS_OK && m_settings.answerRequests) {
    s = natsConnection_Subscribe(&m_requestSubscription, connection,
                                 m_settings.requestSubject.c_str(), OnRemoteRequest, this);
  }
  if (s != NATS_OK) {
    m_log(TILO_LOG_ERROR, "subscribing: " + Status(s));
  }
  m_connection.store(connection);
  // A new connection: a close of it is reported again, and its health reason starts afresh.
  m_closeReported = false;
  m_closeReason = "no broker reachable";
  if (natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED &&
      natsConnection_FlushTimeout(connection, 1000) == NATS_OK) {
    m_log(TILO_LOG_INFO, "connected to the broker");
    std::lock_guard<std::mutex> lock(m_closedMutex);
    m_connected = true;
    m_closedChanged.notify_all();
  }
}

void Bridge::Stop() {
  if (m_stopping.exchange(true)) {
    return;
  }
  m_stopDeadline = Clock::now() + milliseconds(m_settings.stopTimeoutMs);
  m_outbox.Stop();
  if (m_publisher.joinable()) {
    m_publisher.join();
  }
  auto left = [this] {
    return std::max<int64_t>(
        50, std::chrono::duration_cast<milliseconds>(m_stopDeadline - Clock::now()).count());
  };
  natsConnection* connection = m_connection.load();
  bool connected = Connected();
  for (auto& subscription : m_subscriptions) {
    if (subscription->sub == nullptr) {
      continue;
    }
    if (subscription->in.guarantee == Guarantee::kJetStream) {
      // Never unsubscribe from a durable consumer: the client would delete a consumer it made.
      // Draining tells the broker to stop sending and runs what already came through OnMessage,
      // which hands it back (nak): the next run gets it first.
      if (connected && natsSubscription_Drain(subscription->sub) == NATS_OK) {
        natsSubscription_WaitForDrainCompletion(subscription->sub, left());
      }
      // What it kept past holes goes back too, never acknowledged.
      m_receiver.HandBack(subscription.get());
    } else {
      natsSubscription_Unsubscribe(subscription->sub);
    }
  }
  if (m_requestSubscription != nullptr) {
    natsSubscription_Unsubscribe(m_requestSubscription);
  }
  if (m_presenceSubscription != nullptr) {
    natsSubscription_Unsubscribe(m_presenceSubscription);
  }
  if (connection != nullptr) {
    if (Connected()) {
      natsConnection_FlushTimeout(connection, left());  // the last acknowledgements too
    }
    natsConnection_Close(connection);
    // The client calls the connection's callbacks on a thread of its own, in order, the closed
    // callback last (also for a connection that never got through): once it ran, none will
    // touch this object again.
    std::unique_lock<std::mutex> lock(m_closedMutex);
    if (!m_closedChanged.wait_for(lock, std::chrono::seconds(10), [this] { return m_closed; })) {
      m_log(TILO_LOG_ERROR, "the connection did not report its close");
    }
  }
  // Callbacks that began before the close may still post; they end promptly.
  while (m_callbacks.load() != 0) {
    std::this_thread::yield();
  }
  for (auto& subscription : m_subscriptions) {
    natsSubscription_Destroy(subscription->sub);
    subscription->sub = nullptr;
  }
  m_subscriptions.clear();
  natsSubscription_Destroy(m_requestSubscription);
  m_requestSubscription = nullptr;
  natsSubscription_Destroy(m_presenceSubscription);
  m_presenceSubscription = nullptr;
  jsCtx_Destroy(m_jetStream);
  m_jetStream = nullptr;
  natsConnection_Destroy(connection);
  m_connection.store(nullptr);
  natsOptions_Destroy(m_options);
  m_options = nullptr;
  m_loopGuard.Unregister();
}

void Bridge::EncodeInto(MessageKind kind, const CoreEventFields& event, size_t prefixSize,
                        uint8_t* out) {
  WireHeader header;
  header.origin = m_origin;
  header.sequence = m_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  header.kind = kind;
  header.fields = event;
  if (event.data == nullptr) {
    header.fields.dataSize = 0;  // a size without bytes would make the message unreadable
  }
  EncodePrefix(header, out);
  if (event.dataSize > 0 && event.data != nullptr) {
    std::memcpy(out + prefixSize, event.data, event.dataSize);
  }
}

std::vector<uint8_t> Bridge::Encode(MessageKind kind, const CoreEventFields& event) {
  size_t prefixSize = PrefixSize(event);
  std::vector<uint8_t> bytes(prefixSize + (event.data != nullptr ? event.dataSize : 0));
  EncodeInto(kind, event, prefixSize, bytes.data());
  return bytes;
}

const Bridge::Route& Bridge::RouteOf(uint32_t type, uint32_t eventClass) {
  uint64_t key = static_cast<uint64_t>(type) << 32 | eventClass;
  auto found = m_routes.find(key);
  if (found != m_routes.end()) {
    return found->second;
  }
  if (m_routes.size() >= kMaxRoutes) {
    m_routes.clear();
  }
  Route route;
  route.subject = ExpandSubject(m_settings.outSubject, m_settings.host, type, eventClass);
  for (const std::string& pattern : m_settings.jetStreamSubjects) {
    route.jetStream = route.jetStream || SubjectMatches(pattern, route.subject);
  }
  return m_routes.emplace(key, std::move(route)).first->second;
}

void Bridge::OnEvent(const CoreEventFields& event) {
  if (m_loopGuard.IsBridge(event.senderId)) {
    return;  // what a bridge of this service posted came from NATS: never back out
  }
  if (m_requests.Collect(event)) {
    return;  // an answer to another host's request: it goes back in the reply
  }
  const Route& route = RouteOf(event.type, event.eventClass);
  uint32_t dataSize = event.data != nullptr ? event.dataSize : 0;
  size_t prefixSize = PrefixSize(event);
  Frame frame(route.subject, prefixSize + dataSize, route.jetStream);
  EncodeInto(MessageKind::kEvent, event, prefixSize, frame.message());
  m_outbox.Push(std::move(frame));
}

void Bridge::PublishCore(const Frame& frame) {
  // While no broker is connected the client keeps the publish for the next connection: it is
  // counted apart, since it is lost if the connection is not made again before the stop.
  bool connected = Connected();
  natsStatus s = natsConnection_Publish(m_connection.load(), frame.subject(), frame.message(),
                                        static_cast<int>(frame.messageSize()));
  (s != NATS_OK ? m_counters.publishFailed
   : connected  ? m_counters.published
                : m_counters.reconnectBuffered)
      .fetch_add(1);
}

void Bridge::Publisher() {
  Connect();
  Clock::time_point nextConnect = Clock::now() + kSetUpRetry;
  std::deque<Frame> frames;
  while (!m_outbox.stopped()) {
    Clock::time_point now = Clock::now();
    if (m_connection.load() == nullptr && now >= nextConnect) {
      Connect();  // the first try failed for good (not just "no broker yet"): again
      nextConnect = now + kSetUpRetry;
    }
    if ((!m_jetStreamReady || !m_consumersReady || m_reconnected.load()) && now >= m_nextSetUp &&
        Connected()) {
      SetUpJetStream();
      m_nextSetUp = now + kSetUpRetry;
    }
    m_requests.SendDue(m_connection.load(), now);
    CheckPresence(now);
    TakeAcks(now);
    m_jetStreamOut.Pump(now, m_jetStreamReady && Connected(), m_disconnected.exchange(false));
    LogCounts(now);
    ReportUnexpectedClose();
    UpdateMetrics();
    m_outbox.Take(&frames, m_jetStreamOut.Wait(now, m_requests.NextDue(now, kIdleWait)));
    RouteFrames(&frames);
  }
  Stopping(&frames);
}

// Core frames are published at once; JetStream frames join the JetStream queue.
void Bridge::RouteFrames(std::deque<Frame>* frames) {
  size_t coreBytes = 0;
  for (Frame& frame : *frames) {
    if (frame.jetStream()) {
      m_jetStreamOut.Add(std::move(frame));
    } else {
      PublishCore(frame);
      coreBytes += frame.size();
    }
  }
  frames->clear();
  m_outbox.Done(coreBytes, 0);
}

void Bridge::TakeAcks(Clock::time_point now) {
  if (!m_jetStreamOut.TakeAcks(now)) {
    m_jetStreamReady = false;  // the stream may be gone or changed: set it up again first
    m_nextSetUp = std::min(m_nextSetUp, now);
  }
}

// The stop: what is left goes while the stop's deadline allows, and one line says what did not.
void Bridge::Stopping(std::deque<Frame>* frames) {
  while (true) {
    m_outbox.Take(frames, milliseconds(0));
    RouteFrames(frames);
    Clock::time_point now = Clock::now();
    TakeAcks(now);
    if (m_jetStreamOut.empty() || now >= m_stopDeadline || !Connected()) {
      break;
    }
    EnsureStream();
    m_jetStreamOut.Pump(now, m_jetStreamReady && Connected(), m_disconnected.exchange(false));
    m_jetStreamOut.Wait(now, milliseconds(0), true);
    // Take returns at once once stopped: wait for acknowledgements a little at a time.
    std::this_thread::sleep_for(milliseconds(5));
  }
  if (!m_jetStreamOut.empty()) {
    m_log(TILO_LOG_ERROR, "stopped with " + std::to_string(m_jetStreamOut.size()) +
                              " JetStream events not acknowledged by the stream (lost)");
  }
  m_requests.SendDue(m_connection.load(), Clock::time_point::max());
  LogCounts(Clock::now(), true);
  UpdateMetrics();
}

void Bridge::ReportUnexpectedClose() {
  if (m_closeReported || m_stopping.load()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_closedMutex);
    if (!m_closed) {
      return;
    }
  }
  m_closeReported = true;
  // The client gives up for good when every server refused it, and then says only that no server
  // is available. One connection attempt of our own, with the same servers and credentials but
  // without the client's retries (and apart from the connection's options), tells why.
  natsOptions* options = nullptr;
  std::string unusable;
  natsStatus s = natsOptions_Create(&options);
  if (s == NATS_OK)
    s = natsOptions_SetTimeout(options, 1000);
  if (s == NATS_OK && !SetAccess(options, &unusable))
    s = NATS_ERR;
  natsConnection* probe = nullptr;
  if (s == NATS_OK)
    s = natsConnection_Connect(&probe, options);
  natsConnection_Destroy(probe);
  natsOptions_Destroy(options);
  if (s == NATS_CONNECTION_AUTH_FAILED) {
    m_closeReason = "the broker refused the bridge (authorization violation)";
    m_log(TILO_LOG_ERROR,
          "the broker refused the bridge: authorization violation (check the token or the "
          "credentials)");
    return;
  }
  m_log(TILO_LOG_ERROR, std::string("the connection to the broker closed (") +
                            (s == NATS_OK ? "no reason given" : natsStatus_GetText(s)) + ")");
}

void Bridge::UpdateMetrics() {
  BridgeReadings readings;
  readings.droppedCore = m_outbox.dropped(false);
  readings.droppedJetStream = m_outbox.dropped(true);
  readings.senderStateLimit = m_settings.senderStateBytes;
  readings.presenceMalformed = m_presence.malformed();
  for (const auto& subscription : m_subscriptions) {
    readings.senderStateBytes += subscription->senders.bytes();
    readings.sendersForgotten += subscription->senders.evicted();
  }
  readings.connected = Connected();  // reads m_connection.load(): null until the first Connect
  readings.notConnectedReason = m_closeReason;
  bool consumerInUse = false;
  for (const auto& subscription : m_subscriptions) {
    consumerInUse = consumerInUse || subscription->inUse;
  }
  readings.degradedReason = m_sharedToken   ? m_sharedTokenReason.c_str()
                            : consumerInUse ? m_consumerInUseReason.c_str()
                                            : nullptr;
  m_metrics.Update(m_counters, readings);
}

void Bridge::LogOnce(int level, std::string* last, const std::string& line) {
  if (*last != line) {
    *last = line;
    m_log(level, line);
  }
}

// The stream was made anew while this run had published into an earlier one (a broker that lost
// its state): its sequences start again at 1, so a receiver could not tell this run's numbers
// from ones no sender can have sent. What is still kept goes again under a new origin,
// numbered from 1, in its order; the message numbers go on, so that no late acknowledgement of
// the lost stream is taken for one of the new.
void Bridge::RenewOrigin() {
  m_jetStreamOut.Renew(JetStreamOrigin(m_settings.host, RandomId()));
  m_log(TILO_LOG_WARNING,
        "JetStream stream " + m_settings.jetStreamStream +
            " was made anew: its events go on as origin " + m_jetStreamOut.origin() + ", " +
            std::to_string(m_jetStreamOut.size()) + " kept events published again");
}

void Bridge::SetUpJetStream() {
  if (m_reconnected.exchange(false)) {
    // The broker may have come back without its JetStream state: look again at everything.
    m_jetStreamReady = false;
    for (auto& subscription : m_subscriptions) {
      if (subscription->sub == nullptr || subscription->in.guarantee != Guarantee::kJetStream) {
        continue;
      }
      JetStreamLink::Check check = m_link.CheckBound(m_jetStream, subscription.get());
      if (check == JetStreamLink::Check::kGone) {
        m_receiver.Drop(subscription.get());
      } else if (check == JetStreamLink::Check::kUnknown) {
        m_reconnected.store(true);  // the broker cannot tell yet: ask again at the next round
      }
    }
  }
  EnsureStream();
  bool ready = true;
  for (auto& subscription : m_subscriptions) {
    Subscription* one = subscription.get();
    if (one->in.guarantee == Guarantee::kJetStream && one->sub == nullptr &&
        !m_link.Bind(m_connection.load(), m_jetStream, one, Receiver::OnMessage, one, [this, one] {
          m_receiver.Drop(one);
          one->lastStreamSequence = 0;
          one->senders.Forget();
        })) {
      ready = false;  // the publishing host has not made its stream yet, say: try again
    }
  }
  m_consumersReady = ready;
}

void Bridge::EnsureStream() {
  if (m_jetStreamReady) {
    return;
  }
  bool madeAnew = false;
  m_jetStreamReady = m_link.EnsureStream(m_jetStream, &madeAnew);
  if (madeAnew && m_jetStreamOut.numbered()) {
    RenewOrigin();
  }
}

int32_t Bridge::Post(const CoreEventFields& fields) {
  CoreEvent event;
  event.size = TILO_CORE_EVENT_SIZE;
  event.version = TILO_RECORD_VERSION;
  event.fields = fields;
  CoreEventResult result = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 0};
  m_post(&event, &result);
  return result.resultCode;
}

void Bridge::OnPresence(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* bridge = static_cast<Bridge*>(closure);
  CallbackScope scope(bridge->m_callbacks);
  bridge->m_presence.Hear(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)),
                          Clock::now());
  natsMsg_Destroy(msg);
}

void Bridge::CheckPresence(Clock::time_point now) {
  if (Connected() && m_presence.Due(now)) {
    const std::string& own = m_presence.own();
    natsConnection_Publish(m_connection.load(), m_presence.subject().c_str(), own.data(),
                           static_cast<int>(own.size()));
  }
  bool shared = m_presence.Shared(now, kIdleWait);
  if (shared == m_sharedToken) {
    return;
  }
  m_sharedToken = shared;
  if (shared) {
    m_log(TILO_LOG_ERROR,
          "another running bridge uses host token \"" + m_settings.host +
              "\" (two services on one machine with the same `host`, say): their events would "
              "be dropped as this host's own and their JetStream stream and consumers are the "
              "same; set `host` to a different value in each service's bridge settings");
  } else {
    m_log(TILO_LOG_INFO,
          "no other running bridge uses host token \"" + m_settings.host + "\" any more");
  }
}

void Bridge::OnRemoteRequest(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* bridge = static_cast<Bridge*>(closure);
  CallbackScope scope(bridge->m_callbacks);
  WireHeader header;
  const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
  const char* reply = natsMsg_GetReply(msg);
  if (!bridge->m_stopping.load() && reply != nullptr &&
      DecodeMessage(data, static_cast<size_t>(natsMsg_GetDataLength(msg)), &header) &&
      header.kind == MessageKind::kRequest && header.origin != bridge->m_origin) {
    bridge->m_requests.Take(header, reply);
  }
  natsMsg_Destroy(msg);
}

void Bridge::OnRequest(const void* data, uint32_t dataSize, uint32_t requestKey) {
  CallbackScope scope(m_callbacks);
  if (m_stopping.load() || requestKey == 0) {
    return;
  }
  if (m_loopGuard.IsBridgeRequest(requestKey)) {
    return;  // a bridge of this service posted it from NATS: never back out
  }
  natsConnection* connection = m_connection.load();
  if (connection == nullptr) {
    return;  // not connected yet: no host can answer
  }
  m_requests.Ask(connection, data, dataSize, requestKey, m_stopping);
}

void Bridge::OnDisconnected(natsConnection*, void* closure) {
  auto* bridge = static_cast<Bridge*>(closure);
  bridge->m_counters.disconnects.fetch_add(1);
  bridge->m_disconnected.store(true);
}

void Bridge::OnClosed(natsConnection*, void* closure) {
  auto* bridge = static_cast<Bridge*>(closure);
  std::lock_guard<std::mutex> lock(bridge->m_closedMutex);
  bridge->m_closed = true;
  bridge->m_closedChanged.notify_all();
}

void Bridge::OnReconnected(natsConnection*, void* closure) {
  auto* bridge = static_cast<Bridge*>(closure);
  bridge->m_counters.reconnects.fetch_add(1);
  bridge->m_reconnected.store(true);
  {
    std::lock_guard<std::mutex> lock(bridge->m_closedMutex);
    bridge->m_connected = true;  // also the first connection made in the background
    bridge->m_closedChanged.notify_all();
  }
  bridge->m_outbox.Wake();
}

void Bridge::LogCounts(Clock::time_point now, bool force) {
  OtherCounts other;
  other.droppedCore = m_outbox.dropped(false);
  other.droppedJetStream = m_outbox.dropped(true);
  other.presenceMalformed = m_presence.malformed();
  m_countLog.Report(now, force, m_counters, other);
}

}  // namespace natsbridge
