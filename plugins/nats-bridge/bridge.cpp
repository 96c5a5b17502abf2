#include "plugins/nats-bridge/bridge.h"

#include <cstring>
#include <random>

#include "plugins/nats-bridge/url_mask.h"

namespace natsbridge {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one JetStream publish waits for its acknowledgement before it is tried again.
constexpr int64_t kJetStreamAckWaitMs = 2000;
// How often the publishing thread looks at the connection, deadlines and counters when idle.
constexpr milliseconds kIdleWait{100};
// Retry delay of a JetStream set-up or publish that failed.
constexpr milliseconds kRetryWait{250};

uint64_t RandomId() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

std::string Status(natsStatus status) {
  return natsStatus_GetText(status);
}

}  // namespace

// Counts a client thread inside a callback, so that Stop can wait until none is left.
class CallbackScope {
 public:
  explicit CallbackScope(std::atomic<int>& count) : m_count(count) { m_count.fetch_add(1); }
  ~CallbackScope() { m_count.fetch_sub(1); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  std::atomic<int>& m_count;
};

Bridge::Bridge(Settings settings, CoreCallbackFunc post, LogFunc log)
    : m_settings(std::move(settings)),
      m_post(post),
      m_log(std::move(log)),
      m_origin(OriginId(m_settings.host)),
      m_runId(RandomId()),
      m_outbox(m_settings.bufferBytes, m_settings.jetStreamBufferBytes),
      m_nextKey(static_cast<uint32_t>(m_runId) | 1u) {}

Bridge::~Bridge() {
  Stop();
}

bool Bridge::Start(std::string* error) {
  std::string warning;
  if (!m_loopGuard.Register(m_settings.pluginId, &warning)) {
    m_log(TILO_LOG_WARNING, warning);
  }
  m_metrics.Register(m_metricsApi);
  natsStatus s = natsOptions_Create(&m_options);
  std::vector<const char*> servers;
  for (const std::string& server : m_settings.servers) {
    servers.push_back(server.c_str());
  }
  if (s == NATS_OK) {
    s = natsOptions_SetServers(m_options, servers.data(), static_cast<int>(servers.size()));
    if (s != NATS_OK) {
      *error = "servers: " + Status(s);
      return false;
    }
  }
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
  if (s == NATS_OK)
    s = natsOptions_SetDisconnectedCB(m_options, OnDisconnected, this);
  if (s == NATS_OK)
    s = natsOptions_SetReconnectedCB(m_options, OnReconnected, this);
  if (s == NATS_OK)
    s = natsOptions_SetClosedCB(m_options, OnClosed, this);
  if (s == NATS_OK)
    s = natsOptions_SetRetryOnFailedConnect(m_options, true, OnReconnected, this);
  if (s == NATS_OK && !m_settings.token.empty()) {
    s = natsOptions_SetToken(m_options, m_settings.token.c_str());
  }
  if (s == NATS_OK && !m_settings.credentialsFile.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(m_options, m_settings.credentialsFile.c_str(),
                                                nullptr);
    if (s != NATS_OK) {
      *error = "credentials file " + m_settings.credentialsFile + ": " + Status(s);
      return false;
    }
  }
  if (s == NATS_OK && m_settings.tls) {
    s = natsOptions_SetSecure(m_options, true);
    if (s == NATS_OK && !m_settings.tlsCaFile.empty()) {
      s = natsOptions_LoadCATrustedCertificates(m_options, m_settings.tlsCaFile.c_str());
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
  s = natsConnection_Connect(&m_connection, m_options);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    *error = "connecting to " + MaskUrl(m_settings.servers.front()) + ": " + Status(s);
    return false;
  }
  if (s == NATS_NOT_YET_CONNECTED) {
    m_log(TILO_LOG_WARNING, "no broker reachable yet; the bridge keeps trying");
  }
  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  jsOpts.Wait = kJetStreamAckWaitMs;
  s = natsConnection_JetStream(&m_jetStream, m_connection, &jsOpts);
  for (const InSubject& in : m_settings.in) {
    if (s != NATS_OK) {
      break;
    }
    m_subscriptions.push_back(std::make_unique<Subscription>(Subscription{this, in}));
    if (in.guarantee == Guarantee::kCore) {
      s = natsConnection_Subscribe(&m_subscriptions.back()->sub, m_connection, in.subject.c_str(),
                                   OnMessage, m_subscriptions.back().get());
    }
  }
  if (s == NATS_OK && m_settings.answerRequests) {
    s = natsConnection_Subscribe(&m_requestSubscription, m_connection,
                                 m_settings.requestSubject.c_str(), OnRemoteRequest, this);
  }
  if (s != NATS_OK) {
    *error = "subscribing: " + Status(s);
    return false;
  }
  if (natsConnection_Status(m_connection) == NATS_CONN_STATUS_CONNECTED) {
    // The broker knows the subscriptions before the service reports its start.
    natsConnection_FlushTimeout(m_connection, 1000);
  }
  Clock::time_point now = Clock::now();
  m_nextSetUp = now;
  m_nextLog = now + std::chrono::seconds(m_settings.logIntervalSeconds);
  m_publisher = std::thread(&Bridge::Publisher, this);
  return true;
}

void Bridge::Stop() {
  m_stopping.store(true);
  m_outbox.Stop();
  if (m_publisher.joinable()) {
    m_publisher.join();
  }
  for (auto& subscription : m_subscriptions) {
    if (subscription->sub != nullptr) {
      natsSubscription_Unsubscribe(subscription->sub);
    }
  }
  if (m_requestSubscription != nullptr) {
    natsSubscription_Unsubscribe(m_requestSubscription);
  }
  if (m_connection != nullptr) {
    if (natsConnection_Status(m_connection) == NATS_CONN_STATUS_CONNECTED) {
      natsConnection_FlushTimeout(m_connection, 1000);
    }
    natsConnection_Close(m_connection);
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
  }
  m_subscriptions.clear();
  natsSubscription_Destroy(m_requestSubscription);
  m_requestSubscription = nullptr;
  jsCtx_Destroy(m_jetStream);
  m_jetStream = nullptr;
  natsConnection_Destroy(m_connection);
  m_connection = nullptr;
  natsOptions_Destroy(m_options);
  m_options = nullptr;
  m_loopGuard.Unregister();
}

void Bridge::EncodeInto(MessageKind kind, const CoreEventFields& event, uint8_t* out) {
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
    std::memcpy(out + PrefixSize(event), event.data, event.dataSize);
  }
}

std::vector<uint8_t> Bridge::Encode(MessageKind kind, const CoreEventFields& event) {
  std::vector<uint8_t> bytes(PrefixSize(event) + (event.data != nullptr ? event.dataSize : 0));
  EncodeInto(kind, event, bytes.data());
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
  if (event.senderId != TILO_NO_SENDER && event.requestKey != 0) {
    std::lock_guard<std::mutex> lock(m_requestMutex);
    auto request = m_remoteRequests.find(event.requestKey);
    if (request != m_remoteRequests.end()) {
      std::vector<uint8_t> answer = Encode(MessageKind::kEvent, event);
      request->second.answers.insert(request->second.answers.end(), answer.begin(), answer.end());
      return;
    }
  }
  const Route& route = RouteOf(event.type, event.eventClass);
  uint32_t dataSize = event.data != nullptr ? event.dataSize : 0;
  Frame frame(route.subject, PrefixSize(event) + dataSize, route.jetStream);
  EncodeInto(MessageKind::kEvent, event, frame.message());
  m_outbox.Push(std::move(frame));
}

bool Bridge::Publish(const Frame& frame) {
  if (!frame.jetStream()) {
    natsStatus s = natsConnection_Publish(m_connection, frame.subject(), frame.message(),
                                          static_cast<int>(frame.messageSize()));
    (s == NATS_OK ? m_counters.published : m_counters.publishFailed).fetch_add(1);
    return true;
  }
  if (natsConnection_Status(m_connection) != NATS_CONN_STATUS_CONNECTED) {
    return false;
  }
  WireHeader header;
  DecodeMessage(frame.message(), frame.messageSize(), &header);
  // The same ID on every try: the server keeps one copy of a message published twice.
  std::string id = std::to_string(m_runId) + "-" + std::to_string(header.sequence);
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MsgId = id.c_str();
  options.MaxWait = kJetStreamAckWaitMs;
  natsMsg* msg = nullptr;
  natsStatus s =
      natsMsg_Create(&msg, frame.subject(), nullptr, reinterpret_cast<const char*>(frame.message()),
                     static_cast<int>(frame.messageSize()));
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (s == NATS_OK) {
    s = js_PublishMsg(&ack, m_jetStream, msg, &options, &code);
  }
  jsPubAck_Destroy(ack);
  natsMsg_Destroy(msg);
  if (s != NATS_OK) {
    return false;
  }
  m_counters.published.fetch_add(1);
  return true;
}

void Bridge::Publisher() {
  std::deque<Frame> frames;
  while (true) {
    Clock::time_point now = Clock::now();
    if (!m_jetStreamReady && now >= m_nextSetUp &&
        natsConnection_Status(m_connection) == NATS_CONN_STATUS_CONNECTED) {
      m_jetStreamReady = SetUpJetStream();
      m_nextSetUp = now + std::chrono::seconds(1);
    }
    SendDueAnswers(now);
    LogCounts(now);
    ReportUnexpectedClose();
    UpdateMetrics();

    bool stopping = m_outbox.stopped();
    if (stopping && frames.empty()) {
      m_outbox.Take(&frames, milliseconds(0));
      if (frames.empty()) {
        break;
      }
    }
    milliseconds wait = kIdleWait;
    {
      std::lock_guard<std::mutex> lock(m_requestMutex);
      for (const auto& request : m_remoteRequests) {
        auto left = std::chrono::duration_cast<milliseconds>(request.second.deadline - now);
        wait = std::max(milliseconds(1), std::min(wait, left));
      }
    }
    if (frames.empty()) {
      m_outbox.Take(&frames, wait);
    } else {
      m_outbox.Take(&frames, milliseconds(0));
    }
    size_t done[2] = {0, 0};
    while (!frames.empty()) {
      Frame& frame = frames.front();
      if (!Publish(frame)) {
        if (!stopping) {
          break;  // a JetStream frame waits for the broker, and everything behind it too
        }
        m_log(TILO_LOG_ERROR, std::string("stopped with a JetStream event not acknowledged "
                                          "(subject ") +
                                  frame.subject() + ")");
      }
      done[frame.jetStream()] += frame.size();
      frames.pop_front();
    }
    m_outbox.Done(done[0], done[1]);
    if (!frames.empty()) {
      std::this_thread::sleep_for(kRetryWait);
    }
  }
  SendDueAnswers(Clock::time_point::max());
  m_nextLog = Clock::time_point::min();
  LogCounts(Clock::now());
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
  std::vector<const char*> servers;
  for (const std::string& server : m_settings.servers) {
    servers.push_back(server.c_str());
  }
  natsOptions* options = nullptr;
  natsStatus s = natsOptions_Create(&options);
  if (s == NATS_OK)
    s = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK)
    s = natsOptions_SetTimeout(options, 1000);
  if (s == NATS_OK && !m_settings.token.empty())
    s = natsOptions_SetToken(options, m_settings.token.c_str());
  if (s == NATS_OK && !m_settings.credentialsFile.empty())
    s = natsOptions_SetUserCredentialsFromFiles(options, m_settings.credentialsFile.c_str(),
                                                nullptr);
  if (s == NATS_OK && m_settings.tls)
    s = natsOptions_SetSecure(options, true);
  if (s == NATS_OK && !m_settings.tlsCaFile.empty())
    s = natsOptions_LoadCATrustedCertificates(options, m_settings.tlsCaFile.c_str());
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
  readings.connected = natsConnection_Status(m_connection) == NATS_CONN_STATUS_CONNECTED;
  readings.notConnectedReason = m_closeReason;
  m_metrics.Update(m_counters, readings);
}

bool Bridge::EnsureStream() {
  if (m_settings.jetStreamSubjects.empty()) {
    return true;
  }
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s =
      js_GetStreamInfo(&info, m_jetStream, m_settings.jetStreamStream.c_str(), nullptr, &code);
  jsStreamInfo_Destroy(info);
  if (s == NATS_OK) {
    return true;
  }
  if (s != NATS_NOT_FOUND && code != JSStreamNotFoundErr) {
    return false;
  }
  std::vector<const char*> subjects;
  for (const std::string& subject : m_settings.jetStreamSubjects) {
    subjects.push_back(subject.c_str());
  }
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = m_settings.jetStreamStream.c_str();
  config.Subjects = subjects.data();
  config.SubjectsLen = static_cast<int>(subjects.size());
  config.Storage = js_FileStorage;
  config.Replicas = m_settings.jetStreamReplicas;
  info = nullptr;
  s = js_AddStream(&info, m_jetStream, &config, nullptr, &code);
  jsStreamInfo_Destroy(info);
  if (s != NATS_OK && code != JSStreamNameExistErr) {
    m_log(TILO_LOG_ERROR, "cannot create the JetStream stream " + m_settings.jetStreamStream +
                              ": " + Status(s) + " (code " + std::to_string(code) + ")");
    return false;
  }
  m_log(TILO_LOG_INFO, "JetStream stream " + m_settings.jetStreamStream + " ready");
  return true;
}

bool Bridge::SetUpJetStream() {
  if (!EnsureStream()) {
    return false;
  }
  bool ready = true;
  for (auto& subscription : m_subscriptions) {
    if (subscription->in.guarantee != Guarantee::kJetStream || subscription->sub != nullptr) {
      continue;
    }
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.ManualAck = true;
    options.Config.Durable = subscription->in.durable.c_str();
    options.Config.AckPolicy = js_AckExplicit;
    options.Config.DeliverPolicy = js_DeliverAll;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_Subscribe(&subscription->sub, m_jetStream, subscription->in.subject.c_str(),
                                OnMessage, subscription.get(), nullptr, &options, &code);
    if (s != NATS_OK) {
      subscription->sub = nullptr;
      ready = false;  // the publishing host has not made its stream yet, say: try again
    } else {
      m_log(TILO_LOG_INFO, "JetStream consumer " + subscription->in.durable + " on " +
                               subscription->in.subject + " ready");
    }
  }
  return ready;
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

void Bridge::OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* subscription = static_cast<Subscription*>(closure);
  subscription->bridge->Deliver(subscription, msg);
}

void Bridge::Deliver(Subscription* subscription, natsMsg* msg) {
  CallbackScope scope(m_callbacks);
  bool jetStream = subscription->in.guarantee == Guarantee::kJetStream;
  if (m_stopping.load()) {
    natsMsg_Destroy(msg);  // JetStream redelivers it to the next run
    return;
  }
  WireHeader header;
  const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
  int size = natsMsg_GetDataLength(msg);
  int32_t code = TILO_RESULT_DONE;
  WireFault fault = WireFault::kNone;
  if (!DecodeMessage(data, static_cast<size_t>(size), &header, &fault) ||
      header.kind != MessageKind::kEvent) {
    m_counters.malformed.fetch_add(1);
    m_counters.malformedBy[static_cast<int>(fault)].fetch_add(1);
  } else if (header.origin == m_origin) {
    if (!jetStream) {
      m_counters.foreignSameOrigin.fetch_add(1);
    }
  } else {
    CoreEventFields fields = header.fields;
    fields.senderId = m_settings.pluginId;
    fields.requestKey = 0;
    code = Post(fields);
    (code == TILO_RESULT_DONE ? m_counters.received : m_counters.refused).fetch_add(1);
  }
  if (jetStream) {
    if (code == TILO_RESULT_NO_MEMORY) {
      natsMsg_NakWithDelay(msg, 200, nullptr);  // the core's queue is full: later, once more
    } else {
      natsMsg_Ack(msg, nullptr);
    }
  }
  natsMsg_Destroy(msg);
}

void Bridge::OnRemoteRequest(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* bridge = static_cast<Bridge*>(closure);
  CallbackScope scope(bridge->m_callbacks);
  WireHeader header;
  const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
  const char* reply = natsMsg_GetReply(msg);
  if (bridge->m_stopping.load() || reply == nullptr ||
      !DecodeMessage(data, static_cast<size_t>(natsMsg_GetDataLength(msg)), &header) ||
      header.kind != MessageKind::kRequest || header.origin == bridge->m_origin) {
    natsMsg_Destroy(msg);
    return;
  }
  uint32_t key = bridge->m_nextKey.fetch_add(1);
  if (key == 0) {
    key = bridge->m_nextKey.fetch_add(1);
  }
  {
    std::lock_guard<std::mutex> lock(bridge->m_requestMutex);
    RemoteRequest& request = bridge->m_remoteRequests[key];
    request.reply = reply;
    request.deadline = Clock::now() + milliseconds(bridge->m_settings.collectMs);
  }
  CoreEventFields fields = header.fields;
  fields.senderId = TILO_NO_SENDER;
  fields.requestKey = key;
  bridge->Post(fields);
  natsMsg_Destroy(msg);
}

void Bridge::SendDueAnswers(Clock::time_point now) {
  std::vector<RemoteRequest> due;
  {
    std::lock_guard<std::mutex> lock(m_requestMutex);
    for (auto it = m_remoteRequests.begin(); it != m_remoteRequests.end();) {
      if (it->second.deadline <= now) {
        due.push_back(std::move(it->second));
        it = m_remoteRequests.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (RemoteRequest& request : due) {
    CoreEventFields fields{};
    fields.dataSize = static_cast<uint32_t>(request.answers.size());
    fields.data = request.answers.data();
    std::vector<uint8_t> bytes = Encode(MessageKind::kAnswers, fields);
    natsConnection_Publish(m_connection, request.reply.c_str(), bytes.data(),
                           static_cast<int>(bytes.size()));
  }
}

void Bridge::OnRequest(const void* data, uint32_t dataSize, uint32_t requestKey) {
  CallbackScope scope(m_callbacks);
  if (m_stopping.load() || requestKey == 0) {
    return;
  }
  natsInbox* inbox = nullptr;
  natsSubscription* sub = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  if (s == NATS_OK) {
    s = natsConnection_SubscribeSync(&sub, m_connection, inbox);
  }
  CoreEventFields fields{};
  fields.type = m_settings.requestType;
  fields.eventClass = m_settings.requestClass;
  fields.requestKey = requestKey;
  fields.data = data;
  fields.dataSize = dataSize;
  std::vector<uint8_t> bytes = Encode(MessageKind::kRequest, fields);
  if (s == NATS_OK) {
    s = natsConnection_PublishRequest(m_connection, m_settings.requestSubject.c_str(), inbox,
                                      bytes.data(), static_cast<int>(bytes.size()));
  }
  Clock::time_point deadline = Clock::now() + milliseconds(m_settings.requestTimeoutMs);
  while (s == NATS_OK && !m_stopping.load()) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    natsMsg* reply = nullptr;
    if (left <= 0 || natsSubscription_NextMsg(&reply, sub, left) != NATS_OK) {
      break;
    }
    const auto* answers = reinterpret_cast<const uint8_t*>(natsMsg_GetData(reply));
    size_t size = static_cast<size_t>(natsMsg_GetDataLength(reply));
    WireHeader header;
    if (DecodeMessage(answers, size, &header) && header.kind == MessageKind::kAnswers) {
      const auto* next = static_cast<const uint8_t*>(header.fields.data);
      size_t left = header.fields.dataSize;
      WireHeader answer;
      while (size_t taken = DecodeNext(next, left, &answer)) {
        CoreEventFields posted = answer.fields;
        posted.senderId = m_settings.pluginId;
        posted.requestKey = requestKey;
        (Post(posted) == TILO_RESULT_DONE ? m_counters.received : m_counters.refused).fetch_add(1);
        next += taken;
        left -= taken;
      }
    }
    natsMsg_Destroy(reply);
  }
  natsSubscription_Destroy(sub);
  natsInbox_Destroy(inbox);
}

void Bridge::OnDisconnected(natsConnection*, void* closure) {
  static_cast<Bridge*>(closure)->m_counters.disconnects.fetch_add(1);
}

void Bridge::OnClosed(natsConnection*, void* closure) {
  auto* bridge = static_cast<Bridge*>(closure);
  std::lock_guard<std::mutex> lock(bridge->m_closedMutex);
  bridge->m_closed = true;
  bridge->m_closedChanged.notify_all();
}

void Bridge::OnReconnected(natsConnection*, void* closure) {
  static_cast<Bridge*>(closure)->m_counters.reconnects.fetch_add(1);
}

void Bridge::LogCounts(Clock::time_point now) {
  if (now < m_nextLog) {
    return;
  }
  m_nextLog = now + std::chrono::seconds(m_settings.logIntervalSeconds);
  uint64_t drops[2] = {m_outbox.dropped(false), m_outbox.dropped(true)};
  uint64_t failed = m_counters.publishFailed.load();
  uint64_t disconnects = m_counters.disconnects.load();
  uint64_t reconnects = m_counters.reconnects.load();
  uint64_t refused = m_counters.refused.load();
  std::string line;
  auto add = [&line](uint64_t count, uint64_t& logged, const char* what) {
    if (count != logged) {
      line += (line.empty() ? "" : ", ") + std::to_string(count - logged) + " " + what;
      logged = count;
    }
  };
  add(drops[0], m_loggedDrops[0], "events dropped (buffer full)");
  add(drops[1], m_loggedDrops[1], "JetStream events dropped (buffer full)");
  add(failed, m_loggedFailed, "events dropped (broker refused)");
  add(refused, m_loggedRefused, "incoming events refused by the core");
  add(disconnects, m_loggedDisconnects, "disconnects");
  add(reconnects, m_loggedReconnects, "reconnects");
  for (int i = 0; i < kWireFaultCount; ++i) {
    std::string what = std::string("malformed messages dropped (") +
                       (i == 0 ? "another kind" : WireFaultName(static_cast<WireFault>(i))) + ")";
    add(m_counters.malformedBy[i].load(), m_loggedMalformed[i], what.c_str());
  }
  add(m_counters.foreignSameOrigin.load(), m_loggedSameOrigin,
      ("messages dropped with this host's origin: another running bridge uses host token \"" +
       m_settings.host + "\"; give each its own `host`")
          .c_str());
  if (!line.empty()) {
    m_log(TILO_LOG_WARNING,
          "in the last " + std::to_string(m_settings.logIntervalSeconds) + " s: " + line);
  }
}

}  // namespace natsbridge
