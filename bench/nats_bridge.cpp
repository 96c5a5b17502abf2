// The NATS bridge's benchmark: events per second and latency from one host's bridge through a
// nats-server on loopback to another host's bridge (A -> broker -> B), beside the same client
// library publishing raw payloads of the same size from one connection to another, and the
// ratio of the two; and the same bridges on a JetStream subject (stream on disk, every event
// acknowledged by the stream on the way out and by host B's durable consumer on the way in).
// Payloads of 64 B and 4 KiB.
//
// Both hosts' bridges run in this process: host A's is fed as the service's delivery thread
// feeds it (its Write), host B's posts into a stand-in for the service that counts. What the
// service's own routing costs on either side is measured by bench/route. Both paths run with
// the same window of events in flight (so neither overruns a receiver), interleaved in rounds;
// the median of the rounds is reported.
//
//   build/bench/nats_bridge            the full run
//   build/bench/nats_bridge --quick    a smoke run with small counts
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
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/nats-bridge/bridge.h"

namespace {

using Clock = std::chrono::steady_clock;
using natsbridge::Bridge;

bool g_quick = false;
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

natsbridge::Settings BridgeSettings(const std::string& url, const char* host, uint32_t id) {
  natsbridge::Settings settings;
  settings.host = host;
  settings.pluginId = id;
  settings.servers = {url};
  settings.bufferBytes = size_t{1} << 30;
  settings.jetStreamBufferBytes = size_t{1} << 30;
  settings.jetStreamStream = std::string("bench-") + host;
  if (std::strcmp(host, "b") == 0) {
    settings.in.push_back({"tilo.a.*.00000010", natsbridge::Guarantee::kCore, ""});
    settings.in.push_back({"tilo.a.*.00000020", natsbridge::Guarantee::kJetStream, "bench-b"});
  } else {
    settings.jetStreamSubjects = {"tilo.a.*.00000020"};
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  g_quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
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
  std::printf("NATS bridge vs raw libnats, loopback, %d events per round, %d rounds\n", count,
              rounds);
  std::printf("%8s %14s %14s %7s %22s %22s %14s %22s\n", "payload", "raw ev/s", "bridge ev/s",
              "ratio", "raw lat p50/p99 us", "bridge lat p50/p99 us", "JetStream ev/s",
              "JetStream lat p50/p99");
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
    Rate(raw, count / 10);  // warm-up of every path
    Rate(bridge, count / 10);
    Rate(jetStream, count / 20);
    std::vector<double> rawRates;
    std::vector<double> bridgeRates;
    std::vector<double> jetStreamRates;
    for (int round = 0; round < rounds; ++round) {
      rawRates.push_back(Rate(raw, count));
      bridgeRates.push_back(Rate(bridge, count));
      jetStreamRates.push_back(Rate(jetStream, count / 2));
    }
    auto rawLatency = Latency(raw, samples);
    auto bridgeLatency = Latency(bridge, samples);
    auto jetStreamLatency = Latency(jetStream, samples / 5);
    double rawRate = Median(rawRates);
    double bridgeRate = Median(bridgeRates);
    std::printf(
        "%7zuB %14.0f %14.0f %7.2f %12.1f / %-8.1f %12.1f / %-8.1f %14.0f %12.1f / %-8.1f\n", size,
        rawRate, bridgeRate, bridgeRate / rawRate, rawLatency.first, rawLatency.second,
        bridgeLatency.first, bridgeLatency.second, Median(jetStreamRates), jetStreamLatency.first,
        jetStreamLatency.second);
  }
  std::printf(
      "(goal: ratio >= 0.80 at 64 B and 4 KiB; dropped by the bridge: %llu; JetStream: "
      "%llu dropped, %llu publishes not acknowledged, %llu copies dropped by B)\n",
      static_cast<unsigned long long>(a.dropped(false)),
      static_cast<unsigned long long>(a.dropped(true)),
      static_cast<unsigned long long>(a.counters().jetStreamPublishFailed.load()),
      static_cast<unsigned long long>(b.counters().duplicates.load()));

  a.Stop();
  b.Stop();
  natsSubscription_Destroy(rawSub);
  natsConnection_Destroy(rawOut);
  natsConnection_Destroy(rawIn);
  nats_CloseAndWait(5000);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(store);
  return 0;
}
