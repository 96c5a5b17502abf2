// Two bridges in the test process, each with a stand-in for its core, over a real nats-server:
// events across with every field intact, JetStream across a broker restart, requests answered
// by the other host.
#include "plugins/nats-bridge/bridge.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "plugins/nats-bridge/jetstream_headers.h"
#include "plugins/nats-bridge/wire_format.h"
#include "tests/support/child_process.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"

namespace natsbridge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Polls `done` (a counter of the bridge, a server's state) until it holds or `timeout` passed.
bool Eventually(const std::function<bool()>& done, seconds timeout = seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// A plain client of the test's broker, to look at and change JetStream as an operator would.
class Operator {
 public:
  explicit Operator(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&m_connection, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&m_js, m_connection, nullptr), NATS_OK);
  }
  ~Operator() {
    jsCtx_Destroy(m_js);
    natsConnection_Destroy(m_connection);
  }
  // The stream's subjects, messages and bytes.
  bool Stream(const std::string& name, std::string* subjects, uint64_t* msgs, uint64_t* bytes) {
    jsStreamInfo* info = nullptr;
    if (js_GetStreamInfo(&info, m_js, name.c_str(), nullptr, nullptr) != NATS_OK)
      return false;
    subjects->clear();
    for (int i = 0; i < info->Config->SubjectsLen; ++i)
      *subjects += (i == 0 ? "" : ",") + std::string(info->Config->Subjects[i]);
    *msgs = info->State.Msgs;
    *bytes = info->State.Bytes;
    jsStreamInfo_Destroy(info);
    return true;
  }
  jsCtx* js() { return m_js; }
  // The consumer's messages delivered and not acknowledged.
  int64_t AckPending(const char* stream, const char* consumer) {
    jsConsumerInfo* info = nullptr;
    int64_t pending = -1;
    if (js_GetConsumerInfo(&info, m_js, stream, consumer, nullptr, nullptr) == NATS_OK) {
      pending = info->NumAckPending;
    }
    jsConsumerInfo_Destroy(info);
    return pending;
  }
  // Whether the consumer has a subscriber.
  bool Bound(const char* stream, const char* consumer) {
    jsConsumerInfo* info = nullptr;
    bool bound = js_GetConsumerInfo(&info, m_js, stream, consumer, nullptr, nullptr) == NATS_OK &&
                 info->PushBound;
    jsConsumerInfo_Destroy(info);
    return bound;
  }
  void AddStream(const char* name, const char* subject) {
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = name;
    config.Subjects = &subject;
    config.SubjectsLen = 1;
    EXPECT_EQ(js_AddStream(nullptr, m_js, &config, nullptr, nullptr), NATS_OK);
  }

 private:
  natsConnection* m_connection = nullptr;
  jsCtx* m_js = nullptr;
};

struct Posted {
  CoreEventFields fields;
  std::string payload;
};

// What a bridge posted into its core, and what the core's log got.
struct FakeCore {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Posted> posts;
  std::vector<std::string> log;
  // When set, a request posted into this core is answered with these payloads at once.
  Bridge* answering = nullptr;
  std::vector<std::string> answers;
  // When set, every post is refused as by a service whose stop has begun.
  std::atomic<bool> stopped{false};

  void Record(const CoreEvent* event) {
    Posted posted{event->fields, {}};
    if (event->fields.data != nullptr) {
      posted.payload.assign(static_cast<const char*>(event->fields.data), event->fields.dataSize);
    }
    posted.fields.data = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    posts.push_back(posted);
    changed.notify_all();
  }
  bool WaitFor(const std::function<bool()>& done, seconds timeout = seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, done);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return posts.size();
  }
};

FakeCore g_cores[2];

template <int kHost>
int32_t PostInto(const CoreEvent* event, CoreEventResult* result) {
  FakeCore& core = g_cores[kHost];
  if (core.stopped.load()) {
    result->resultCode = TILO_RESULT_REFUSED;
    return 0;
  }
  core.Record(event);
  result->resultCode = TILO_RESULT_DONE;
  if (event->fields.senderId == TILO_NO_SENDER && core.answering != nullptr) {
    for (const std::string& answer : core.answers) {
      CoreEventFields fields{};
      fields.senderId = 0x77;
      fields.requestKey = event->fields.requestKey;
      fields.type = TILO_TYPE_SELECTOR_1;
      fields.eventClass = 0x5;
      fields.data = answer.data();
      fields.dataSize = static_cast<uint32_t>(answer.size());
      core.answering->OnEvent(fields);
    }
  }
  return 0;
}

template <int kHost>
LogFunc LogInto() {
  return [](int, const std::string& line) {
    FakeCore& core = g_cores[kHost];
    std::lock_guard<std::mutex> lock(core.mutex);
    core.log.push_back(line);
    core.changed.notify_all();
  };
}

Settings Parsed(const std::map<std::string, std::string>& values) {
  Settings settings;
  std::string error;
  EXPECT_TRUE(ParseSettings(
      [&values](const char* key) -> const char* {
        auto it = values.find(key);
        return it == values.end() ? nullptr : it->second.c_str();
      },
      "x", &settings, &error))
      << error;
  return settings;
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    for (FakeCore& core : g_cores) {
      std::lock_guard<std::mutex> lock(core.mutex);
      core.posts.clear();
      core.log.clear();
      core.answering = nullptr;
      core.answers.clear();
      core.stopped = false;
    }
  }

  std::unique_ptr<Bridge> Make(int host, std::map<std::string, std::string> values) {
    values["servers"] = m_nats.Urls();
    values["host"] = host == 0 ? "a" : "b";
    values["id"] = host == 0 ? "0xa0" : "0xb0";
    auto bridge = std::make_unique<Bridge>(Parsed(values), host == 0 ? PostInto<0> : PostInto<1>,
                                           host == 0 ? LogInto<0>() : LogInto<1>());
    std::string error;
    EXPECT_TRUE(bridge->Start(&error)) << error;
    EXPECT_TRUE(bridge->WaitUntilConnected(seconds(10)));
    return bridge;
  }

  bool LogHas(int host, const std::string& text) {
    FakeCore& core = g_cores[host];
    return core.WaitFor([&] {
      for (const std::string& line : core.log) {
        if (line.find(text) != std::string::npos)
          return true;
      }
      return false;
    });
  }

  // A publishes tilo.a.> through JetStream; B's durable consumer tilo-b-in1 (kJetStreamIn) takes
  // it. Returns once both are ready.
  void StartJetStreamPair(std::unique_ptr<Bridge>* a, std::unique_ptr<Bridge>* b) {
    *a = Make(0, {{"out.jetstream", "tilo.a.>"}});
    ASSERT_TRUE(LogHas(0, "stream tilo-a ready"));
    *b = Make(1, kJetStreamIn);
    ASSERT_TRUE(LogHas(1, "consumer tilo-b-in1 on tilo.a.> ready"));
  }

  // A request's wait for answers that only the bridge's stop ends in these tests: the answers
  // are waited for as they come, at any load.
  static constexpr const char* kLongRequest = "600000";
  const std::map<std::string, std::string> kJetStreamIn = {{"in.1.subject", "tilo.a.>"},
                                                           {"in.1.guarantee", "jetstream"}};
  TempDir m_dir;
  NatsCluster m_nats{1, m_dir.path()};
};

CoreEventFields Event(uint32_t sender, uint32_t type, uint32_t eventClass,
                      const std::string& payload, uint8_t seed) {
  CoreEventFields fields{};
  fields.senderId = sender;
  fields.type = type;
  fields.eventClass = eventClass;
  fields.data = payload.empty() ? nullptr : payload.data();
  fields.dataSize = static_cast<uint32_t>(payload.size());
  fields.requestKey = 0;
  for (int i = 0; i < TILO_EVENT_BODY_SIZE; ++i)
    fields.body[i] = static_cast<uint8_t>(seed + i);
  return fields;
}

std::string Bytes(size_t size, uint8_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(seed * 31 + i * 7);
  return bytes;
}

// The bytes of an event message from `host` as a bridge there would publish it, in hex.
std::string WireEventHex(const std::string& host, const std::string& payload) {
  WireHeader header;
  header.origin = OriginId(host);
  header.sequence = 1;
  header.fields = Event(0x42, 1, 2, payload, 0);
  std::vector<uint8_t> bytes(PrefixSize(header.fields) + payload.size());
  EncodePrefix(header, bytes.data());
  std::memcpy(bytes.data() + PrefixSize(header.fields), payload.data(), payload.size());
  std::string hex;
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex;
}

// tests/nats-client/stranger.js: a client of the broker that is not a bridge.
std::unique_ptr<ChildProcess> Stranger(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {NODE_EXECUTABLE, std::string(NATS_CLIENT_DIR) + "/stranger.js"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return std::make_unique<ChildProcess>(ChildOptions(NODE_EXECUTABLE, argv));
}

// Runs the stranger until it has published what `arguments` say.
void StrangerPublishes(const std::vector<std::string>& arguments) {
  std::unique_ptr<ChildProcess> stranger = Stranger(arguments);
  ASSERT_TRUE(stranger->WaitForStdout("published", milliseconds(60000))) << stranger->Stderr();
  EXPECT_EQ(stranger->Wait(milliseconds(30000)), 0) << stranger->Stderr();
}

// What a stranger learns of host `host`'s run by listening on its presence subject.
std::string OriginHeardOnPresence(const std::string& url, const std::string& host) {
  std::unique_ptr<ChildProcess> listener = Stranger({url, "listen", "_tilo.host." + host});
  EXPECT_TRUE(listener->WaitForStdout("ready\n", milliseconds(30000))) << listener->Stderr();
  EXPECT_EQ(listener->Wait(milliseconds(30000)), 0) << listener->Stderr();
  std::string out = listener->Stdout();
  size_t begin = out.find("ready\n") + 6;
  return out.substr(begin, out.find('\n', begin) - begin);
}

// Events of A reach B's core in their order, as B's own posts, with type, class, body and every
// payload byte as A's plug-in posted them; what A posted itself from NATS never goes back out.
TEST_F(BridgeTest, CoreEventsCrossWithEveryFieldIntact) {
  auto b = Make(1, {{"in.1.subject", "tilo.a.>"}});
  auto a = Make(0, {});
  const size_t sizes[] = {0, 1, 64, 4096, 300000};
  a->OnEvent(Event(0xa0, 1, 2, "from NATS, not again", 0));
  CoreEventFields sizeWithoutBytes = Event(0x42, 1, 0x77, "", 9);
  sizeWithoutBytes.dataSize = 12;
  a->OnEvent(sizeWithoutBytes);
  ASSERT_TRUE(g_cores[1].WaitFor([&] { return g_cores[1].posts.size() == 1; }));
  {
    std::lock_guard<std::mutex> lock(g_cores[1].mutex);
    EXPECT_EQ(g_cores[1].posts[0].fields.eventClass, 0x77u);
    EXPECT_EQ(g_cores[1].posts[0].fields.dataSize, 0u);
    g_cores[1].posts.clear();
  }
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string payload = Bytes(sizes[i], static_cast<uint8_t>(i));
    a->OnEvent(Event(0x42, TILO_TYPE_SELECTOR_0 | TILO_TYPE_SELECTOR_8, 0x81000000u + i, payload,
                     static_cast<uint8_t>(i)));
  }
  ASSERT_TRUE(g_cores[1].WaitFor([&] { return g_cores[1].posts.size() >= std::size(sizes); }));
  std::lock_guard<std::mutex> lock(g_cores[1].mutex);
  ASSERT_EQ(g_cores[1].posts.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const Posted& got = g_cores[1].posts[i];
    CoreEventFields sent = Event(0x42, 0, 0, "", static_cast<uint8_t>(i));
    EXPECT_EQ(got.fields.senderId, 0xb0u);
    EXPECT_EQ(got.fields.type, TILO_TYPE_SELECTOR_0 | TILO_TYPE_SELECTOR_8);
    EXPECT_EQ(got.fields.eventClass, 0x81000000u + i);
    EXPECT_EQ(got.fields.requestKey, 0u);
    EXPECT_EQ(std::memcmp(got.fields.body, sent.body, TILO_EVENT_BODY_SIZE), 0);
    EXPECT_EQ(got.fields.dataSize, sizes[i]);
    EXPECT_TRUE(got.payload == Bytes(sizes[i], static_cast<uint8_t>(i))) << "payload " << i;
  }
}

// JetStream: events posted while the broker is away wait in the bridge and arrive once it is
// back, each at least once; the durable consumer resumes where it was.
TEST_F(BridgeTest, JetStreamLosesNothingAcrossABrokerRestart) {
  std::unique_ptr<Bridge> a, b;
  ASSERT_NO_FATAL_FAILURE(StartJetStreamPair(&a, &b));
  const int kEach = 40;
  int sent = 0;
  auto post = [&](int count) {
    for (int i = 0; i < count; ++i, ++sent) {
      std::string payload = "event-" + std::to_string(sent);
      a->OnEvent(Event(0x42, 1, 2, payload, 0));
    }
  };
  post(kEach);
  ASSERT_TRUE(g_cores[1].WaitFor([&] { return g_cores[1].posts.size() >= kEach; }));
  m_nats.Stop(0);
  post(kEach);
  m_nats.Start(0);
  post(kEach);
  ASSERT_TRUE(g_cores[1].WaitFor(
      [&] {
        std::set<std::string> seen;
        for (const Posted& p : g_cores[1].posts)
          seen.insert(p.payload);
        return seen.size() == static_cast<size_t>(sent);
      },
      seconds(60)))
      << g_cores[1].posts.size() << " of " << sent;
  EXPECT_EQ(a->dropped(true), 0u);
}

// A request that A's core hands the bridge is asked of B; B's core answers it, and both answers
// reach A's core under the request's key, from A's bridge.
TEST_F(BridgeTest, RequestAnsweredByTheOtherHost) {
  auto b = Make(1, {{"request.answer", "on"}, {"request.collect_ms", "300"}});
  auto a = Make(0, {{"request.mask0", "0xff"},
                    {"request.type", "0x2"},
                    {"request.class", "0x9"},
                    {"request.timeout_ms", kLongRequest}});
  {
    std::lock_guard<std::mutex> lock(g_cores[1].mutex);
    g_cores[1].answering = b.get();
    g_cores[1].answers = {"first answer", Bytes(5000, 3)};
  }
  std::thread ask([&] { a->OnRequest("question", 8, 77); });  // as the core's Read call does
  ASSERT_TRUE(g_cores[0].WaitFor([] { return g_cores[0].posts.size() >= 2; }, seconds(60)));
  a->Stop();  // ends the request's wait
  ask.join();
  std::lock_guard<std::mutex> lock(g_cores[0].mutex);
  ASSERT_EQ(g_cores[0].posts.size(), 2u);
  EXPECT_EQ(g_cores[0].posts[0].payload, "first answer");
  EXPECT_TRUE(g_cores[0].posts[1].payload == Bytes(5000, 3));
  for (const Posted& answer : g_cores[0].posts) {
    EXPECT_EQ(answer.fields.requestKey, 77u);
    EXPECT_EQ(answer.fields.senderId, 0xa0u);
    EXPECT_EQ(answer.fields.type, TILO_TYPE_SELECTOR_1);
    EXPECT_EQ(answer.fields.eventClass, 0x5u);
  }
  std::lock_guard<std::mutex> bLock(g_cores[1].mutex);
  ASSERT_FALSE(g_cores[1].posts.empty());
  const Posted& request = g_cores[1].posts[0];
  EXPECT_EQ(request.fields.senderId, TILO_NO_SENDER);
  EXPECT_NE(request.fields.requestKey, 0u);
  EXPECT_EQ(request.fields.type, 0x2u);
  EXPECT_EQ(request.fields.eventClass, 0x9u);
  EXPECT_EQ(request.payload, "question");
}

// Two bridges in one service: a request that came in from NATS through one (which answers other
// hosts' requests) is handed by the core to the other (which asks other hosts the service's
// requests); that one never asks it again, or the first would take it in once more, and so on.
TEST_F(BridgeTest, RequestFromNatsIsNotAskedAgainByAnotherBridge) {
  auto answering = Make(0, {{"request.answer", "on"}, {"request.collect_ms", "300"}});
  Settings askingSettings = Parsed({{"servers", m_nats.Urls()},
                                    {"host", "a2"},
                                    {"id", "0xa2"},
                                    {"request.mask0", "0xff"},
                                    {"request.timeout_ms", "500"}});
  Bridge asking(askingSettings, PostInto<0>, LogInto<0>());
  std::string error;
  ASSERT_TRUE(asking.Start(&error)) << error;
  ASSERT_TRUE(asking.WaitUntilConnected(seconds(10)));
  auto outside = Make(1, {{"request.mask0", "0xff"}, {"request.timeout_ms", "1500"}});
  std::thread ask([&] { outside->OnRequest("question", 8, 77); });
  auto requests = [] {
    std::vector<uint32_t> keys;
    for (const Posted& posted : g_cores[0].posts) {
      if (posted.fields.senderId == TILO_NO_SENDER && posted.fields.requestKey != 0)
        keys.push_back(posted.fields.requestKey);
    }
    return keys;
  };
  ASSERT_TRUE(g_cores[0].WaitFor([&] { return !requests().empty(); }));
  uint32_t key = 0;
  {
    std::lock_guard<std::mutex> lock(g_cores[0].mutex);
    key = requests().front();
  }
  // What the core does with a request: every plug-in whose masks admit it gets a Read. A bridge
  // that asks it returns after its time-out; one that keeps it home returns at once.
  asking.OnRequest("question", 8, key);
  ask.join();
  std::lock_guard<std::mutex> lock(g_cores[0].mutex);
  EXPECT_EQ(requests().size(), 1u);
}

// With no broker there, the bridge starts anyway (the client keeps trying), takes events
// without waiting, and stops cleanly: the connection reports its close, so no callback of the
// client outlives the bridge.
TEST_F(BridgeTest, NoBrokerBlocksNeitherStartNorStop) {
  std::map<std::string, std::string> values = {
      {"servers", "nats://127.0.0.1:" + std::to_string(FreeLoopbackPort())}, {"host", "a"}};
  auto bridge = std::make_unique<Bridge>(Parsed(values), PostInto<0>, LogInto<0>());
  std::string error;
  ASSERT_TRUE(bridge->Start(&error)) << error;
  for (int i = 0; i < 100; ++i) {
    bridge->OnEvent(Event(0x42, 1, 2, "waiting", 0));
  }
  // What waits in the client for a connection is not counted as published.
  const BridgeCounters& counters = bridge->counters();
  EXPECT_TRUE(Eventually([&] { return counters.reconnectBuffered.load() == 100; }))
      << counters.reconnectBuffered.load() << " buffered, " << counters.published.load()
      << " published, " << counters.publishFailed.load() << " refused";
  EXPECT_EQ(counters.published.load(), 0u);
  bridge->Stop();
  std::lock_guard<std::mutex> lock(g_cores[0].mutex);
  bool warned = false;
  for (const std::string& line : g_cores[0].log) {
    EXPECT_EQ(line.find("did not report its close"), std::string::npos) << line;
    warned = warned || line.find("no broker reachable yet") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

// A changed out.jetstream is made the stream's subjects (with the limits, which then hold); when
// the server cannot do it (another stream has the subjects), a line says what differs.
TEST_F(BridgeTest, StreamFollowsTheSettingsOrSaysWhatDiffers) {
  auto a = Make(0, {{"out.jetstream", "tilo.a.*.00000001"}});
  ASSERT_TRUE(LogHas(0, "stream tilo-a ready"));
  a.reset();
  a = Make(0, {{"out.jetstream", "tilo.a.*.00000002"},
               {"jetstream.max_bytes", "1048576"},
               {"jetstream.max_age", "3600"}});
  ASSERT_TRUE(LogHas(0,
                     "stream tilo-a updated to the settings: subjects tilo.a.*.00000001 -> "
                     "tilo.a.*.00000002; max_bytes 1073741824 -> 1048576; max_age 604800 s "
                     "-> 3600 s"));
  const int kEvents = 48;  // 3 MiB of 64 KiB events into a stream of 1 MiB
  for (int i = 0; i < kEvents; ++i) {
    a->OnEvent(Event(0x42, 1, 2, Bytes(65536, static_cast<uint8_t>(i)), 0));
  }
  ASSERT_TRUE(Eventually([&] { return a->counters().published.load() == kEvents; }))
      << a->counters().published.load();
  Operator nats(m_nats.Url(0));
  std::string subjects;
  uint64_t msgs = 0;
  uint64_t bytes = 0;
  ASSERT_TRUE(nats.Stream("tilo-a", &subjects, &msgs, &bytes));
  EXPECT_EQ(subjects, "tilo.a.*.00000002");
  EXPECT_LE(bytes, 1048576u);
  EXPECT_LT(msgs, static_cast<uint64_t>(kEvents));

  a.reset();
  nats.AddStream("other", "tilo.a.*.00000003");
  a = Make(0, {{"out.jetstream", "tilo.a.*.00000003"}});
  EXPECT_TRUE(LogHas(0,
                     "stream tilo-a differs from the settings (subjects tilo.a.*.00000002 -> "
                     "tilo.a.*.00000003"));
  EXPECT_TRUE(LogHas(0, "cannot be updated"));
}

// Two bridges of one host name (two services on one machine) would share a durable consumer
// and each get part of the events: the second says so instead of subscribing.
TEST_F(BridgeTest, DurableConsumerInUseIsNotShared) {
  std::unique_ptr<Bridge> a, b;
  ASSERT_NO_FATAL_FAILURE(StartJetStreamPair(&a, &b));
  Operator nats(m_nats.Url(0));
  ASSERT_TRUE(Eventually([&] { return nats.Bound("tilo-a", "tilo-b-in1"); }));
  auto second = Make(1, kJetStreamIn);
  EXPECT_TRUE(LogHas(1,
                     "JetStream consumer tilo-b-in1 on stream tilo-a is in use by another "
                     "subscriber"));
}

// A durable consumer outlives its bridge; one whose subject the settings changed is made anew,
// with one line.
TEST_F(BridgeTest, DurableConsumerStaysAndFollowsAChangedSubject) {
  std::unique_ptr<Bridge> a, b;
  ASSERT_NO_FATAL_FAILURE(StartJetStreamPair(&a, &b));
  b.reset();
  Operator nats(m_nats.Url(0));
  EXPECT_TRUE(Eventually([&] { return !nats.Bound("tilo-a", "tilo-b-in1"); }));
  jsConsumerInfo* info = nullptr;
  ASSERT_EQ(js_GetConsumerInfo(&info, nats.js(), "tilo-a", "tilo-b-in1", nullptr, nullptr),
            NATS_OK);
  jsConsumerInfo_Destroy(info);
  b = Make(1, {{"in.1.subject", "tilo.a.*.00000002"}, {"in.1.guarantee", "jetstream"}});
  EXPECT_TRUE(LogHas(1,
                     "JetStream consumer tilo-b-in1 followed tilo.a.>, the settings say "
                     "tilo.a.*.00000002: it is made anew"));
  EXPECT_TRUE(LogHas(1, "consumer tilo-b-in1 on tilo.a.*.00000002 ready"));
}

// A run that ended without acknowledging what it was sent (killed): the next one gets those
// messages first, in order, not after newer ones once their acknowledgement wait is over.
TEST_F(BridgeTest, WhatAKilledRunLeftComesFirstInOrder) {
  std::unique_ptr<Bridge> a, b;
  ASSERT_NO_FATAL_FAILURE(StartJetStreamPair(&a, &b));
  b.reset();
  // The killed run: bound to the consumer, it takes messages and acknowledges none.
  {
    Operator nats(m_nats.Url(0));
    ASSERT_TRUE(Eventually([&] { return !nats.Bound("tilo-a", "tilo-b-in1"); }));
    natsSubscription* sub = nullptr;
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = "tilo-a";
    options.Consumer = "tilo-b-in1";
    options.ManualAck = true;
    ASSERT_EQ(js_SubscribeSync(&sub, nats.js(), "tilo.a.>", nullptr, &options, nullptr), NATS_OK);
    for (int i = 0; i < 10; ++i) {
      a->OnEvent(Event(0x42, 1, 2, std::to_string(i), 0));
    }
    for (int i = 0; i < 10; ++i) {
      natsMsg* msg = nullptr;
      ASSERT_EQ(natsSubscription_NextMsg(&msg, sub, 5000), NATS_OK);
      natsMsg_Destroy(msg);
    }
    natsSubscription_Destroy(sub);
  }
  for (int i = 10; i < 20; ++i) {
    a->OnEvent(Event(0x42, 1, 2, std::to_string(i), 0));
  }
  ASSERT_TRUE(Eventually([&] { return a->counters().published.load() == 20; }));
  b = Make(1, kJetStreamIn);
  ASSERT_TRUE(g_cores[1].WaitFor([] { return g_cores[1].posts.size() >= 20; }, seconds(10)))
      << g_cores[1].posts.size();
  std::lock_guard<std::mutex> lock(g_cores[1].mutex);
  for (size_t i = 0; i < g_cores[1].posts.size(); ++i) {
    EXPECT_EQ(g_cores[1].posts[i].payload, std::to_string(i));
  }
}

// A service stops taking posts before it closes its plug-ins: JetStream messages that come in
// between are handed back, not acknowledged, and the next run gets them first, in order.
TEST_F(BridgeTest, WhatAStoppingServiceRefusedComesToTheNextRun) {
  std::unique_ptr<Bridge> a, b;
  ASSERT_NO_FATAL_FAILURE(StartJetStreamPair(&a, &b));
  g_cores[1].stopped = true;
  for (int i = 0; i < 5; ++i) {
    a->OnEvent(Event(0x42, 1, 2, std::to_string(i), 0));
  }
  ASSERT_TRUE(Eventually([&] { return b->counters().refused.load() >= 5; }));
  b.reset();
  g_cores[1].stopped = false;
  for (int i = 5; i < 10; ++i) {
    a->OnEvent(Event(0x42, 1, 2, std::to_string(i), 0));
  }
  b = Make(1, kJetStreamIn);
  ASSERT_TRUE(g_cores[1].WaitFor([] { return g_cores[1].posts.size() >= 10; }, seconds(30)))
      << g_cores[1].posts.size();
  std::lock_guard<std::mutex> lock(g_cores[1].mutex);
  ASSERT_EQ(g_cores[1].posts.size(), 10u);
  for (size_t i = 0; i < g_cores[1].posts.size(); ++i) {
    EXPECT_EQ(g_cores[1].posts[i].payload, std::to_string(i));
  }
}

// Publishes event number `sequence` of the sender "x" (run 1) on tilo.x.1.2, its payload the
// number, as that sender's bridge would.
void PublishNumbered(jsCtx* js, uint64_t sequence) {
  const std::string origin = JetStreamOrigin("x", 1);
  std::string payload = std::to_string(sequence);
  WireHeader header;
  header.origin = OriginId("x");
  header.sequence = sequence;
  header.fields = Event(0x42, 1, 2, payload, 0);
  std::vector<uint8_t> bytes(PrefixSize(header.fields) + payload.size());
  EncodePrefix(header, bytes.data());
  std::memcpy(bytes.data() + PrefixSize(header.fields), payload.data(), payload.size());
  natsMsg* msg = nullptr;
  ASSERT_EQ(natsMsg_Create(&msg, "tilo.x.1.2", nullptr, reinterpret_cast<const char*>(bytes.data()),
                           static_cast<int>(bytes.size())),
            NATS_OK);
  ASSERT_EQ(SetJetStreamHeaders(msg, origin, sequence), NATS_OK);
  std::string id = JetStreamMessageId(origin, sequence);
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MsgId = id.c_str();
  ASSERT_EQ(js_PublishMsg(nullptr, js, msg, &options, nullptr), NATS_OK);
  natsMsg_Destroy(msg);
}

// Whether host 1's core got `payloads` posted, exactly and in this order.
testing::AssertionResult PostedInOrder(const std::vector<uint64_t>& payloads,
                                       seconds timeout = seconds(20)) {
  if (!g_cores[1].WaitFor([&] { return g_cores[1].posts.size() >= payloads.size(); }, timeout)) {
    return testing::AssertionFailure() << g_cores[1].posts.size() << " posted";
  }
  std::lock_guard<std::mutex> lock(g_cores[1].mutex);
  if (g_cores[1].posts.size() != payloads.size()) {
    return testing::AssertionFailure() << g_cores[1].posts.size() << " posted";
  }
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (g_cores[1].posts[i].payload != std::to_string(payloads[i])) {
      return testing::AssertionFailure() << "post " << i << ": " << g_cores[1].posts[i].payload;
    }
  }
  return testing::AssertionSuccess();
}

// 1, 2, ..., n.
std::vector<uint64_t> Numbers(uint64_t n) {
  std::vector<uint64_t> numbers(n);
  for (uint64_t i = 0; i < n; ++i) {
    numbers[i] = i + 1;
  }
  return numbers;
}

// A sender's JetStream messages that come past a hole (what a broker sends again only after its
// acknowledgement wait, behind newer ones, once a connection was lost with them) wait for the
// hole, kept by the receiver: it posts them all the moment the hole fills, in the sender's order,
// none lost, none twice. What it keeps at a stop is handed back, never acknowledged, and the next
// run posts it in order.
TEST_F(BridgeTest, EventsPastAHoleWaitForItAndComeInOrder) {
  Operator nats(m_nats.Url(0));
  nats.AddStream("tilo-x", "tilo.x.>");
  auto b = Make(1, {{"in.1.subject", "tilo.x.>"}, {"in.1.guarantee", "jetstream"}});
  ASSERT_TRUE(LogHas(1, "consumer tilo-b-in1 on tilo.x.> ready"));
  auto publish = [&](uint64_t sequence) { PublishNumbered(nats.js(), sequence); };
  const uint64_t kPast = 50;
  publish(1);
  ASSERT_TRUE(PostedInOrder(Numbers(1)));
  for (uint64_t sequence = 3; sequence < 3 + kPast; ++sequence) {
    publish(sequence);
  }
  // The stream holds 1, 3, ..., then 2: everything past the hole is kept, none handed back.
  ASSERT_TRUE(Eventually([&] { return b->counters().held.load() == kPast; }))
      << b->counters().held.load();
  publish(2);
  ASSERT_TRUE(PostedInOrder(Numbers(kPast + 2)));
  EXPECT_EQ(b->counters().held.load(), 0u);
  EXPECT_EQ(b->counters().missed.load(), 0u);
  EXPECT_EQ(b->counters().duplicates.load(), 0u);

  for (uint64_t sequence = kPast + 4; sequence < kPast + 9; ++sequence) {
    publish(sequence);
  }
  ASSERT_TRUE(Eventually([&] { return b->counters().held.load() == 5; }))
      << b->counters().held.load();
  b.reset();
  EXPECT_EQ(nats.AckPending("tilo-x", "tilo-b-in1"), 5);
  publish(kPast + 3);
  b = Make(1, {{"in.1.subject", "tilo.x.>"}, {"in.1.guarantee", "jetstream"}});
  EXPECT_TRUE(PostedInOrder(Numbers(kPast + 8)));
}

// A hole that never fills (its event is gone from the stream) is given up after its wait: what
// was kept past it is posted then, in order, and the hole counted as missed.
TEST_F(BridgeTest, EventsKeptPastAHoleThatNeverFillsComeAfterItsWait) {
  Operator nats(m_nats.Url(0));
  nats.AddStream("tilo-x", "tilo.x.>");
  auto b = Make(1, {{"in.1.subject", "tilo.x.>"}, {"in.1.guarantee", "jetstream"}});
  ASSERT_TRUE(LogHas(1, "consumer tilo-b-in1 on tilo.x.> ready"));
  PublishNumbered(nats.js(), 1);
  ASSERT_TRUE(PostedInOrder({1}));
  // Number 2 had its place in the stream and is gone: a message of no sender stands in it.
  ASSERT_EQ(js_Publish(nullptr, nats.js(), "tilo.x.gone", "-", 1, nullptr, nullptr), NATS_OK);
  PublishNumbered(nats.js(), 3);
  PublishNumbered(nats.js(), 4);
  ASSERT_TRUE(Eventually([&] { return b->counters().held.load() == 2; }))
      << b->counters().held.load();
  EXPECT_TRUE(PostedInOrder({1, 3, 4}, seconds(90)));
  EXPECT_EQ(b->counters().missed.load(), 1u);
  EXPECT_EQ(b->counters().held.load(), 0u);
}

// A stranger who can publish on the broker learns A's origin from its presence and forges
// messages of A before A's first JetStream event: a number no sender can have reached, and
// origins that do not agree with their message IDs. Each is dropped and counted; none of them
// is posted, and none costs A a genuine event.
TEST_F(BridgeTest, ForgedSequencesSilenceNobody) {
  std::unique_ptr<Bridge> a, b;
  ASSERT_NO_FATAL_FAILURE(StartJetStreamPair(&a, &b));
  std::string origin = OriginHeardOnPresence(m_nats.Url(0), "a");
  ASSERT_EQ(origin.size(), 18u) << origin;
  std::string forged = WireEventHex("a", "forged");
  struct Forgery {
    std::string origin, sequence, id;
  } forgeries[] = {
      {origin, "10000000000000000000", origin + ":999999999"},  // sequence
      {origin, "1", "a-0000000000000001:1"},                    // another origin's ID
      {origin, "1", "-"},                                       // no message ID
      {"hello", "1", "hello:1"},                                // not a bridge's origin
  };
  for (const Forgery& f : forgeries) {
    ASSERT_NO_FATAL_FAILURE(StrangerPublishes(
        {m_nats.Url(0), "forge", "tilo.a.00000001.00000002", forged, f.origin, f.sequence, f.id}));
  }
  const int kEvents = 100;
  for (int i = 0; i < kEvents; ++i) {
    a->OnEvent(Event(0x42, 1, 2, std::to_string(i), 0));
  }
  ASSERT_TRUE(g_cores[1].WaitFor([&] { return g_cores[1].posts.size() >= kEvents; }))
      << g_cores[1].posts.size();
  EXPECT_EQ(b->counters().rejectedSequence.load(), 1u);
  EXPECT_EQ(b->counters().rejectedOrigin.load(), 3u);
  std::lock_guard<std::mutex> lock(g_cores[1].mutex);
  ASSERT_EQ(g_cores[1].posts.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(g_cores[1].posts[i].payload, std::to_string(i));
  }
}

// Anything on A's presence subject that is not a bridge's announcement for host token "a" is
// counted as malformed and leaves A healthy; one well-formed announcement of another run is the
// case the broker's permissions guard, and marks the token as shared.
TEST_F(BridgeTest, OnlyABridgesAnnouncementIsPresence) {
  auto a = Make(0, {{"log.interval", "1"}});
  ASSERT_NO_FATAL_FAILURE(
      StrangerPublishes({m_nats.Url(0), "say", "_tilo.host.a", "", "hello", "a-0123",
                         "b-0123456789abcdef", "a-0123456789ABCDEF", "a-0123456789abcdef-"}));
  // The counts of the log lines, one per interval (the six may fall into two).
  auto malformedLogged = [] {
    const std::string what = " malformed presence announcements dropped";
    size_t total = 0;
    for (const std::string& line : g_cores[0].log) {
      size_t at = line.find(what);
      if (at == std::string::npos)
        continue;
      size_t begin = line.find_last_not_of("0123456789", at - 1) + 1;
      total += std::stoul(line.substr(begin, at - begin));
    }
    return total;
  };
  ASSERT_TRUE(g_cores[0].WaitFor([&] { return malformedLogged() == 6; }));
  ASSERT_NO_FATAL_FAILURE(
      StrangerPublishes({m_nats.Url(0), "say", "_tilo.host.a", "a-0123456789abcdef"}));
  ASSERT_TRUE(LogHas(0, "another running bridge uses host token \"a\""));
  std::lock_guard<std::mutex> lock(g_cores[0].mutex);
  size_t malformed = 0, shared = 0;
  for (size_t i = 0; i < g_cores[0].log.size(); ++i) {
    if (g_cores[0].log[i].find("malformed presence") != std::string::npos && malformed == 0)
      malformed = i + 1;
    if (g_cores[0].log[i].find("another running bridge") != std::string::npos && shared == 0)
      shared = i + 1;
  }
  EXPECT_LT(malformed, shared) << "the token was taken as shared before the real announcement";
}

// 16,385 senders (origin and subject) and then a copy of the first one's event, published
// again by a stranger under a new message ID: the receiver still knows the first sender, drops
// the copy, and keeps within its bound.
TEST_F(BridgeTest, ManySendersForgetNoSenderAtOnce) {
  std::unique_ptr<Bridge> a, b;
  ASSERT_NO_FATAL_FAILURE(StartJetStreamPair(&a, &b));
  std::string origin = OriginHeardOnPresence(m_nats.Url(0), "a");
  a->OnEvent(Event(0x42, 1, 2, "genuine", 0));
  ASSERT_TRUE(g_cores[1].WaitFor([&] { return g_cores[1].posts.size() == 1; }));
  const int kSenders = 16385;
  ASSERT_NO_FATAL_FAILURE(
      StrangerPublishes({m_nats.Url(0), "flood", "tilo.a.00000001.00000003",
                         WireEventHex("flood", "flood"), std::to_string(kSenders)}));
  ASSERT_TRUE(
      g_cores[1].WaitFor([&] { return g_cores[1].posts.size() == 1 + kSenders; }, seconds(120)))
      << g_cores[1].posts.size();
  ASSERT_NO_FATAL_FAILURE(
      StrangerPublishes({m_nats.Url(0), "forge", "tilo.a.00000001.00000002",
                         WireEventHex("a", "genuine"), origin, "1", origin + ":77"}));
  EXPECT_TRUE(Eventually([&] { return b->counters().duplicates.load() == 1; }));
  EXPECT_EQ(g_cores[1].Count(), static_cast<size_t>(1 + kSenders));
}

// A host that takes only one of a sender's JetStream subjects sees that subject's messages
// without holes: the sender counts them per subject, so the other subject's messages in between
// hold nothing up (counted per sender alone, each of them was a hole waited for).
TEST_F(BridgeTest, ReceiverOfOneOfTheSubjectsWaitsForNoHole) {
  auto a = Make(0, {{"out.jetstream", "tilo.a.>"}});
  ASSERT_TRUE(LogHas(0, "stream tilo-a ready"));
  auto b = Make(1, {{"in.1.subject", "tilo.a.*.00000002"}, {"in.1.guarantee", "jetstream"}});
  ASSERT_TRUE(LogHas(1, "consumer tilo-b-in1 on tilo.a.*.00000002 ready"));
  for (int i = 0; i < 10; ++i) {
    a->OnEvent(Event(0x42, 1, 1, "other " + std::to_string(i), 0));
    a->OnEvent(Event(0x42, 1, 2, std::to_string(i), 0));
  }
  ASSERT_TRUE(g_cores[1].WaitFor([] { return g_cores[1].posts.size() >= 10; }))
      << g_cores[1].posts.size();
  std::lock_guard<std::mutex> lock(g_cores[1].mutex);
  ASSERT_EQ(g_cores[1].posts.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(g_cores[1].posts[i].payload, std::to_string(i));
  }
  EXPECT_EQ(b->counters().missed.load(), 0u);
}

// Another host's request is answered with what fits the broker's largest message: an answer
// of 2,000,000 bytes (over the default 1 MiB) is left out and counted, the others still go.
TEST_F(BridgeTest, AnswerTooLargeForTheBrokerIsDroppedAlone) {
  auto b = Make(1, {{"request.answer", "on"}, {"request.collect_ms", "300"}});
  auto a = Make(0, {{"request.mask0", "0xff"}, {"request.timeout_ms", kLongRequest}});
  {
    std::lock_guard<std::mutex> lock(g_cores[1].mutex);
    g_cores[1].answering = b.get();
    g_cores[1].answers = {"before", Bytes(2000000, 1), "after"};
  }
  std::thread ask([&] { a->OnRequest("question", 8, 78); });
  ASSERT_TRUE(g_cores[0].WaitFor([] { return g_cores[0].posts.size() >= 2; }, seconds(60)));
  a->Stop();
  ask.join();
  EXPECT_EQ(b->counters().answersDropped.load(), 1u);
  std::lock_guard<std::mutex> lock(g_cores[0].mutex);
  ASSERT_EQ(g_cores[0].posts.size(), 2u);
  EXPECT_EQ(g_cores[0].posts[0].payload, "before");
  EXPECT_EQ(g_cores[0].posts[1].payload, "after");
}

// Servers that accept a connection and never answer hold up neither the start (it connects in
// the background) nor, beyond its bound and a second, the stop: however many are listed.
TEST_F(BridgeTest, SilentServersHoldUpNeitherStartNorStop) {
  std::vector<int> sockets;
  std::string servers;
  for (int i = 0; i < 60; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 16), 0);  // the kernel accepts; nobody ever answers
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    servers += (i == 0 ? "" : ",") + std::string("nats://127.0.0.1:") +
               std::to_string(ntohs(address.sin_port));
    sockets.push_back(fd);
  }
  auto bridge = std::make_unique<Bridge>(Parsed({{"servers", servers}, {"host", "a"}}), PostInto<0>,
                                         LogInto<0>());
  std::string error;
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge->Start(&error)) << error;
  auto started = std::chrono::steady_clock::now();
  bridge->OnEvent(Event(0x42, 1, 2, "waiting", 0));
  bridge->Stop();
  auto stopped = std::chrono::steady_clock::now();
  // Before, 60 servers held the stop for 12 s, past its bound of 3 s.
  EXPECT_LT(started - begin, milliseconds(1000));
  EXPECT_LT(stopped - started, milliseconds(3000 + 1000));
  EXPECT_TRUE(LogHas(0, "60 servers within stop.timeout_ms = 3000: each has only 49 ms"));
  for (int fd : sockets)
    close(fd);
}

// A broker without JetStream: core events still go, and a line says why JetStream events wait.
TEST_F(BridgeTest, CoreEventsGoOnWithoutJetStream) {
  TempDir dir;
  NatsCluster plain(1, dir.path(), false);
  auto make = [&](int host, std::map<std::string, std::string> values) {
    values["servers"] = plain.Urls();
    values["host"] = host == 0 ? "a" : "b";
    auto bridge = std::make_unique<Bridge>(Parsed(values), host == 0 ? PostInto<0> : PostInto<1>,
                                           host == 0 ? LogInto<0>() : LogInto<1>());
    std::string error;
    EXPECT_TRUE(bridge->Start(&error)) << error;
    EXPECT_TRUE(bridge->WaitUntilConnected(seconds(10)));
    return bridge;
  };
  auto b = make(1, {{"in.1.subject", "tilo.a.*.00000002"}});
  auto a = make(0, {{"out.jetstream", "tilo.a.*.00000001"}});
  for (int i = 0; i < 10; ++i) {
    a->OnEvent(Event(0x42, 1, 1, "kept", 0));  // JetStream: waits
    a->OnEvent(Event(0x42, 1, 2, "core", 0));  // core NATS: goes
  }
  ASSERT_TRUE(g_cores[1].WaitFor([] { return g_cores[1].posts.size() == 10; }));
  EXPECT_TRUE(LogHas(0, "JetStream is not available"));
}

}  // namespace
}  // namespace natsbridge
