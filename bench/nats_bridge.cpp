// The NATS bridge's benchmark: events per second and latency from one host's bridge through a
// nats-server on loopback to another host's bridge (A -> broker -> B), beside the same client
// library publishing raw payloads of the same size from one connection to another, and the
// ratio of the two; and the same bridges on a JetStream subject (stream on disk, every event
// acknowledged by the stream on the way out and by host B's durable consumer on the way in).
// Payloads of 64 B and 4 KiB.
//
// Beside the bridge's JetStream figure, the client library's own asynchronous JetStream publish
// (js_PublishMsgAsync, the same headers and message ID, the same bound on publishes in flight,
// no bridge) twice: acknowledged by the stream only ("raw JS pub"), and into the stream host B's
// bridge consumes ("raw JS->B", the same messages the bridge would have sent). The bridge's
// JetStream figure is end to end (A's bridge -> stream -> B's consumer -> B's core), so it is
// compared with "raw JS->B": what is left between the two is the bridge's own cost.
//
// Both hosts' bridges run in this process: host A's is fed as the service's delivery thread
// feeds it (its Write), host B's posts into a stand-in for the service that counts. What the
// service's own routing costs on either side is measured by bench/route. Both paths run with
// the same window of events in flight (so neither overruns a receiver), interleaved in rounds;
// the median of the rounds is reported.
//
//   build/bench/nats_bridge            the full run
//   build/bench/nats_bridge --quick    a smoke run with small counts
//   build/bench/nats_bridge --jetstream-publish
//                                      JetStream publishing only, the bridge's and the raw
//                                      client's, 64 B (to profile that path alone)
#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/nats-bridge/bridge.h"
#include "plugins/nats-bridge/jetstream_headers.h"
#include "plugins/nats-bridge/wire_format.h"

namespace {

using Clock = std::chrono::steady_clock;
using natsbridge::Bridge;

bool g_quick = false;
bool g_jetStreamPublishOnly = false;
constexpr int kWindow = 20000;  // events in flight at most, on both paths

std::atomic<uint64_t> g_received{0};
std::atomic<int64_t> g_lastReceiveNs{0};
// The count the sending thread sleeps for; the receiver wakes it only once it is reached, so
// neither path pays a wake-up per event nor a spinning sender on the shared cores.
std::atomic<uint64_t> g_waitFor{UINT64_MAX};
std::mutex g_waitMutex;
std::condition_variable g_waitDone;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void Received() {
  g_lastReceiveNs.store(NowNs(), std::memory_order_relaxed);
  uint64_t received = g_received.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (received >= g_waitFor.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_waitMutex);
    g_waitDone.notify_all();
  }
}

int32_t CountingCore(const CoreEvent*, CoreEventResult* result) {
  Received();
  result->resultCode = TILO_RESULT_DONE;
  return 0;
}

void RawHandler(natsConnection*, natsSubscription*, natsMsg* msg, void*) {
  Received();
  natsMsg_Destroy(msg);
}

// The raw JetStream publisher's acknowledgements count as receipts while this is set.
std::atomic<bool> g_countAcks{false};

void RawAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr*, void*) {
  if (g_countAcks.load(std::memory_order_relaxed)) {
    Received();
  }
  if (ack == nullptr) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      std::fprintf(stderr, "raw JetStream publish not acknowledged\n");
    }
  }
  natsMsg_Destroy(msg);
}

void WaitForReceived(uint64_t count) {
  if (g_received.load(std::memory_order_acquire) >= count) {
    return;
  }
  std::unique_lock<std::mutex> lock(g_waitMutex);
  g_waitFor.store(count, std::memory_order_release);
  g_waitDone.wait(lock, [count] { return g_received.load(std::memory_order_acquire) >= count; });
  g_waitFor.store(UINT64_MAX, std::memory_order_release);
}

// A sender: publishes one event of the payload.
using Send = std::function<void()>;

// Events per second of `count` events through `send`, with at most kWindow in flight.
double Rate(const Send& send, int count) {
  g_received.store(0);
  Clock::time_point begin = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (i >= kWindow && i % (kWindow / 2) == 0) {
      WaitForReceived(static_cast<uint64_t>(i - kWindow / 2));
    }
    send();
  }
  WaitForReceived(static_cast<uint64_t>(count));
  return count / std::chrono::duration<double>(Clock::now() - begin).count();
}

// Events per second of `count` events through `send` counted by `done` (a counter of A's bridge
// that no callback reports: looked at every half millisecond), with at most kWindow in flight.
double RatePolled(const Send& send, int count, const std::function<uint64_t()>& done) {
  uint64_t base = done();
  auto waitFor = [&](uint64_t n) {
    while (done() - base < n) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  };
  Clock::time_point begin = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (i >= kWindow && i % (kWindow / 2) == 0) {
      waitFor(static_cast<uint64_t>(i - kWindow / 2));
    }
    send();
  }
  waitFor(static_cast<uint64_t>(count));
  return count / std::chrono::duration<double>(Clock::now() - begin).count();
}

// Median and 99th percentile of the time from send to receipt, in microseconds, one at a time.
std::pair<double, double> Latency(const Send& send, int samples) {
  std::vector<double> micros;
  for (int i = 0; i < samples; ++i) {
    g_received.store(0);
    int64_t start = NowNs();
    send();
    WaitForReceived(1);
    micros.push_back((g_lastReceiveNs.load() - start) / 1000.0);
  }
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

pid_t StartServer(int port, const std::string& store) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::string portText = std::to_string(port);
    execl("/usr/sbin/nats-server", "nats-server", "-a", "127.0.0.1", "-p", portText.c_str(), "-js",
          "-sd", store.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

natsConnection* Connect(const std::string& url) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    natsConnection* nc = nullptr;
    if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK) {
      return nc;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "no nats-server at %s\n", url.c_str());
  std::exit(1);
}

// JetStream publishes in flight at most, the bridge's and the raw client's: the bridge's default,
// or TILO_BENCH_IN_FLIGHT.
int InFlight() {
  const char* text = std::getenv("TILO_BENCH_IN_FLIGHT");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text)
                                                : natsbridge::Settings{}.jetStreamMaxInFlight;
}

natsbridge::Settings BridgeSettings(const std::string& url, const char* host, uint32_t id) {
  natsbridge::Settings settings;
  settings.host = host;
  settings.pluginId = id;
  settings.servers = {url};
  settings.bufferBytes = size_t{1} << 30;
  settings.jetStreamBufferBytes = size_t{1} << 30;
  settings.jetStreamStream = std::string("bench-") + host;
  settings.jetStreamMaxInFlight = InFlight();
  if (std::strcmp(host, "b") == 0) {
    settings.in.push_back({"tilo.a.*.00000010", natsbridge::Guarantee::kCore, ""});
    settings.in.push_back({"tilo.a.*.00000020", natsbridge::Guarantee::kJetStream, "bench-b"});
  } else {
    // Class 0x30 goes into the stream too, but B does not consume it: the bridge's publish
    // alone, beside the raw client's.
    settings.jetStreamSubjects = {"tilo.a.*.00000020", "tilo.a.*.00000030", "raw.js"};
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  g_quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  g_jetStreamPublishOnly = argc > 1 && std::strcmp(argv[1], "--jetstream-publish") == 0;
  int port = 14222 + getpid() % 1000;
  std::string url = "nats://127.0.0.1:" + std::to_string(port);
  char storeTemplate[] = "/tmp/tilo-bench-nats-XXXXXX";
  std::string store = mkdtemp(storeTemplate);
  pid_t server = StartServer(port, store);
  nats_Open(-1);

  natsConnection* rawOut = Connect(url);
  natsConnection* rawIn = Connect(url);
  natsSubscription* rawSub = nullptr;
  natsConnection_Subscribe(&rawSub, rawIn, "raw.bench", RawHandler, nullptr);
  natsSubscription_SetPendingLimits(rawSub, -1, -1);
  natsConnection_Flush(rawIn);
  jsCtx* rawJs = nullptr;
  jsOptions rawJsOptions;
  jsOptions_Init(&rawJsOptions);
  rawJsOptions.PublishAsync.MaxPending = InFlight();
  rawJsOptions.PublishAsync.AckHandler = RawAck;
  // A publish past the bound waits for room as long as it takes, as the bridge's do.
  rawJsOptions.PublishAsync.StallWait = 60000;
  natsConnection_JetStream(&rawJs, rawOut, &rawJsOptions);

  // JetStream is measured once A's stream and B's consumer are ready, which they log.
  std::atomic<int> jetStreamReady{0};
  auto quiet = [&jetStreamReady](int, const std::string& line) {
    if (line.find(" ready") != std::string::npos && line.find("JetStream") == 0) {
      jetStreamReady.fetch_add(1);
    }
  };
  Bridge b(BridgeSettings(url, "b", 0xb2), CountingCore, quiet);
  Bridge a(BridgeSettings(url, "a", 0xb1), CountingCore, quiet);
  std::string error;
  if (!b.Start(&error) || !a.Start(&error) || !a.WaitUntilConnected(std::chrono::seconds(10)) ||
      !b.WaitUntilConnected(std::chrono::seconds(10))) {
    std::fprintf(stderr, "bridge: %s\n", error.empty() ? "no connection" : error.c_str());
    return 1;
  }
  for (int i = 0; i < 1000 && jetStreamReady.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const int rounds = g_quick ? 1 : 5;
  const int count = g_quick ? 5000 : 200000;
  const int samples = g_quick ? 200 : 5000;
  std::printf(
      "NATS bridge vs raw libnats, loopback, %d events per round, %d rounds, %d JetStream "
      "publishes in flight at most\n",
      count, rounds, InFlight());
  std::printf("%8s %14s %14s %7s %22s %22s %14s %22s %12s %7s %12s %12s %7s\n", "payload",
              "raw ev/s", "bridge ev/s", "ratio", "raw lat p50/p99 us", "bridge lat p50/p99 us",
              "JetStream ev/s", "JetStream lat p50/p99", "raw JS->B", "ratio", "JS pub",
              "raw JS pub", "ratio");
  for (size_t size : {size_t{64}, size_t{4096}}) {
    std::vector<char> payload(size, 'x');
    CoreEventFields event{};
    event.senderId = 0x42;
    event.type = TILO_TYPE_SELECTOR_1;
    event.eventClass = 0x10;
    event.data = payload.data();
    event.dataSize = static_cast<uint32_t>(size);
    Send raw = [&] {
      natsConnection_Publish(rawOut, "raw.bench", payload.data(), static_cast<int>(size));
    };
    Send bridge = [&] { a.OnEvent(event); };
    CoreEventFields durable = event;
    durable.eventClass = 0x20;
    Send jetStream = [&] { a.OnEvent(durable); };
    CoreEventFields stored = event;
    stored.eventClass = 0x30;
    Send jetStreamPublish = [&] { a.OnEvent(stored); };
    auto acknowledged = [&a] { return a.counters().published.load(); };
    // The raw client's JetStream messages: what A's bridge sends, built the same way per
    // message (origin headers, message ID), under an origin of their own.
    // (One origin and sequence per subject: B sees a run without holes.)
    std::string rawOrigins[2] = {
        natsbridge::JetStreamOrigin("raw-pub", static_cast<uint64_t>(getpid()) * 2 + size),
        natsbridge::JetStreamOrigin("raw", static_cast<uint64_t>(getpid()) * 2 + size)};
    uint64_t rawSequences[2] = {0, 0};
    std::vector<uint8_t> wire(natsbridge::PrefixSize(durable) + size);
    natsbridge::WireHeader header;
    header.origin = natsbridge::OriginId("raw");
    header.fields = durable;
    auto rawJetStream = [&](int which, const char* subject) {
      const std::string& rawOrigin = rawOrigins[which];
      uint64_t rawSequence = ++rawSequences[which];
      header.sequence = rawSequence;
      natsbridge::EncodePrefix(header, wire.data());
      std::memcpy(wire.data() + natsbridge::PrefixSize(durable), payload.data(), size);
      natsMsg* msg = nullptr;
      natsMsg_Create(&msg, subject, nullptr, reinterpret_cast<const char*>(wire.data()),
                     static_cast<int>(wire.size()));
      natsbridge::SetJetStreamHeaders(msg, rawOrigin, rawSequence);
      std::string id = natsbridge::JetStreamMessageId(rawOrigin, rawSequence);
      jsPubOptions options;
      jsPubOptions_Init(&options);
      options.MsgId = id.c_str();
      options.ExpectStream = "bench-a";
      if (js_PublishMsgAsync(rawJs, &msg, &options) != NATS_OK) {
        natsMsg_Destroy(msg);
        std::fprintf(stderr, "raw JetStream publish refused: %s\n", nats_GetLastError(nullptr));
        kill(server, SIGTERM);
        std::exit(1);
      }
    };
    Send rawJetStreamPublish = [&] { rawJetStream(0, "raw.js"); };
    Send rawJetStreamToB = [&] { rawJetStream(1, "tilo.a.00000001.00000020"); };
    auto acked = [&](const Send& send, int n) {
      g_countAcks.store(true);
      double rate = Rate(send, n);
      g_countAcks.store(false);
      return rate;
    };
    Rate(raw, count / 10);  // warm-up of every path
    Rate(bridge, count / 10);
    Rate(jetStream, count / 20);
    acked(rawJetStreamPublish, count / 20);
    RatePolled(jetStreamPublish, count / 20, acknowledged);
    Rate(rawJetStreamToB, count / 20);
    if (g_jetStreamPublishOnly) {
      if (size == 64) {
        for (int round = 0; round < rounds; ++round) {
          double bridgeRate = RatePolled(jetStreamPublish, count / 2, acknowledged);
          double rawRate = acked(rawJetStreamPublish, count / 2);
          std::printf("JetStream publish, 64 B: bridge %.0f ev/s, raw client %.0f ev/s, %.2f\n",
                      bridgeRate, rawRate, bridgeRate / rawRate);
        }
      }
      continue;
    }
    std::vector<double> rawRates;
    std::vector<double> bridgeRates;
    std::vector<double> jetStreamRates;
    std::vector<double> rawJetStreamRates;
    std::vector<double> rawJetStreamToBRates;
    std::vector<double> jetStreamPublishRates;
    for (int round = 0; round < rounds; ++round) {
      rawRates.push_back(Rate(raw, count));
      bridgeRates.push_back(Rate(bridge, count));
      jetStreamRates.push_back(Rate(jetStream, count / 2));
      rawJetStreamRates.push_back(acked(rawJetStreamPublish, count / 2));
      rawJetStreamToBRates.push_back(Rate(rawJetStreamToB, count / 2));
      jetStreamPublishRates.push_back(RatePolled(jetStreamPublish, count / 2, acknowledged));
    }
    auto rawLatency = Latency(raw, samples);
    auto bridgeLatency = Latency(bridge, samples);
    auto jetStreamLatency = Latency(jetStream, samples / 5);
    double rawRate = Median(rawRates);
    double bridgeRate = Median(bridgeRates);
    double jetStreamRate = Median(jetStreamRates);
    double rawJetStreamToBRate = Median(rawJetStreamToBRates);
    double jetStreamPublishRate = Median(jetStreamPublishRates);
    double rawJetStreamRate = Median(rawJetStreamRates);
    std::printf(
        "%7zuB %14.0f %14.0f %7.2f %12.1f / %-8.1f %12.1f / %-8.1f %14.0f %12.1f / %-8.1f %12.0f "
        "%7.2f %12.0f %12.0f %7.2f\n",
        size, rawRate, bridgeRate, bridgeRate / rawRate, rawLatency.first, rawLatency.second,
        bridgeLatency.first, bridgeLatency.second, jetStreamRate, jetStreamLatency.first,
        jetStreamLatency.second, rawJetStreamToBRate, jetStreamRate / rawJetStreamToBRate,
        jetStreamPublishRate, rawJetStreamRate, jetStreamPublishRate / rawJetStreamRate);
  }
  std::printf(
      "(goal: ratio >= 0.80 at 64 B and 4 KiB. JetStream: A's bridge end to end against the raw "
      "client into B's consumer, then A's bridge publishing only (acknowledged by the stream) "
      "against the raw client publishing only. Dropped by the bridge: %llu; JetStream: "
      "%llu dropped, %llu publishes not acknowledged, %llu copies dropped by B)\n",
      static_cast<unsigned long long>(a.dropped(false)),
      static_cast<unsigned long long>(a.dropped(true)),
      static_cast<unsigned long long>(a.counters().jetStreamPublishFailed.load()),
      static_cast<unsigned long long>(b.counters().duplicates.load()));

  a.Stop();
  b.Stop();
  jsCtx_Destroy(rawJs);
  natsSubscription_Destroy(rawSub);
  natsConnection_Destroy(rawOut);
  natsConnection_Destroy(rawIn);
  nats_CloseAndWait(5000);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(store);
  return 0;
}
