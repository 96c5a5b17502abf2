// The NATS bridge between real services: each host is a tiloserver process in a directory of
// its own, with the bridge and a peer plug-in (tests/plugins/bridge_peer.c) that posts on
// command and records what it is delivered, over nats-server processes the test starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <tiloserver/tilo_plugin.h>

#include "tests/support/child_process.h"
#include "tests/support/nats_server.h"
#include "tests/support/probe_log.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kPeerClass = 0x10;
constexpr uint32_t kWarmUpClass = 0x11;

uint64_t Fnv(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes)
    hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// What the peer posts as event `index` of a `post` command (see bridge_peer.c).
std::string PeerPayload(unsigned size, unsigned index) {
  std::string bytes(size, '\0');
  for (unsigned j = 0; j < size; ++j)
    bytes[j] = static_cast<char>(index * 31u + j * 7u);
  return bytes;
}
std::string PeerBody(unsigned index) {
  std::string bytes(TILO_EVENT_BODY_SIZE, '\0');
  for (unsigned j = 0; j < TILO_EVENT_BODY_SIZE; ++j)
    bytes[j] = static_cast<char>(index + j);
  return bytes;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

// One service with the bridge (ID `bridgeId`, settings `conf`) and the peer.
class Host {
 public:
  Host(const std::string& name, uint32_t bridgeId, const std::string& conf) : m_bridgeId(bridgeId) {
    std::filesystem::create_directory(m_plugins);
    InstallTestPlugin(m_plugins, "peer.so", "", "bridge_peer");
    std::filesystem::copy_file(NATS_BRIDGE_PATH, m_plugins + "/nats-bridge.so");
    std::filesystem::permissions(m_plugins + "/nats-bridge.so", std::filesystem::perms(0755));
    std::ofstream(m_plugins + "/nats-bridge.conf") << (name.empty() ? "" : "host = " + name + "\n")
                                                   << "id = " << bridgeId << "\nlog.interval = 1\n"
                                                   << conf;
    EXPECT_EQ(mkfifo((m_plugins + "/peer.cmd").c_str(), 0600), 0);
  }
  ~Host() { Stop(); }

  // A second copy of the bridge in the same service: plugins/<file>.so with <file>.conf.
  void AddBridge(const std::string& file, const std::string& conf) {
    std::filesystem::copy_file(NATS_BRIDGE_PATH, m_plugins + "/" + file + ".so");
    std::filesystem::permissions(m_plugins + "/" + file + ".so", std::filesystem::perms(0755));
    std::ofstream(m_plugins + "/" + file + ".conf") << "log.interval = 1\n" << conf;
  }

  void Start(const std::vector<std::string>& options_ = {}) {
    std::vector<std::string> argv = {m_server, "-f"};
    argv.insert(argv.end(), options_.begin(), options_.end());
    ChildOptions options(m_server, argv);
    options.cwd = "/";
    m_service = std::make_unique<ChildProcess>(options);
    m_service->CloseStdin();
    ASSERT_TRUE(m_service->WaitForStderr("Successfully started", seconds(30)))
        << m_service->Stderr();
  }
  void Stop() {
    if (m_service && !m_exited) {
      kill(m_service->pid(), SIGTERM);
      EXPECT_EQ(m_service->Wait(seconds(30)), 0) << m_service->Stderr();
    }
    m_service.reset();
    m_exited = false;
  }
  // Waits for the service to end by itself (after a signal the test sent); its output stays.
  std::optional<int> WaitForExit(seconds timeout) {
    std::optional<int> status = m_service->Wait(timeout);
    m_exited = status.has_value();
    return status;
  }
  void Command(const std::string& line) {
    int fd = open((m_plugins + "/peer.cmd").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string text = line + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  bool LogHas(const std::string& text, seconds timeout = seconds(30)) {
    return m_service->WaitForStderr(text, timeout);
  }

  // Events the peer was delivered from the bridge, of class `eventClass`.
  std::vector<ProbeLine> FromBridge(uint32_t eventClass) const {
    std::vector<ProbeLine> lines;
    for (const ProbeLine& line : m_log.Lines("peer", "write")) {
      if (static_cast<uint32_t>(line.Number("sender")) == m_bridgeId &&
          static_cast<uint32_t>(line.Number("class")) == eventClass) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  bool WaitForFromBridge(uint32_t eventClass, size_t count, seconds timeout = seconds(30)) const {
    return ProbeLog::WaitUntil([&] { return FromBridge(eventClass).size() >= count; },
                               std::chrono::duration_cast<milliseconds>(timeout));
  }

  // Events the peer was delivered from `sender`.
  std::vector<ProbeLine> Writes(uint32_t sender) const {
    std::vector<ProbeLine> lines;
    for (const ProbeLine& line : m_log.Lines("peer", "write")) {
      if (static_cast<uint32_t>(line.Number("sender")) == sender)
        lines.push_back(line);
    }
    return lines;
  }
  uint32_t bridgeId() const { return m_bridgeId; }
  pid_t pid() const { return m_service->pid(); }
  std::string Stderr() const { return m_service->Stderr(); }
  // `tiloserver --check-config` over this host's installation: its status and its report.
  std::pair<int, std::string> CheckConfig() {
    ChildProcess check(ChildOptions(m_server, {m_server, "--check-config"}));
    std::optional<ExitStatus> status = check.Wait(seconds(30));
    return {status ? static_cast<int>(*status) : -1, check.Stdout()};
  }

 private:
  uint32_t m_bridgeId;
  TempDir m_dir;
  std::string m_server = InstallServer(m_dir.path());
  std::string m_plugins = m_dir.Path("plugins");
  ProbeLog m_log{m_plugins + "/peer.log"};
  std::unique_ptr<ChildProcess> m_service;
  bool m_exited = false;
};

// Core NATS is at most once: until the broker has spread every subscription, an event may find
// no one. The sender repeats a warm-up event until each receiver has one.
void WarmUp(Host& sender, const std::vector<Host*>& receivers) {
  ASSERT_TRUE(ProbeLog::WaitUntil(
      [&] {
        sender.Command("post 1 0 200 " + std::to_string(kWarmUpClass));
        for (Host* receiver : receivers) {
          if (receiver->FromBridge(kWarmUpClass).empty())
            return false;
        }
        return true;
      },
      seconds(30)));
}

std::string OutConf(const std::string& servers) {
  return "servers = " + servers + "\nout.mask1 = 0xffffffff\nin.1.subject = tilo.>\n";
}

class NatsBridgeE2e : public ::testing::Test {
 protected:
  // Starts A, the publishing host, then B, the receiving one, each once its side of JetStream
  // is ready.
  static void StartPair(Host& a, Host& b) {
    a.Start();
    ASSERT_TRUE(a.LogHas("stream tilo-a ready")) << a.Stderr();
    b.Start();
    ASSERT_TRUE(b.LogHas("consumer tilo-b-in1")) << b.Stderr();
  }

  // For the JetStream tests (below).
  static constexpr uint32_t kCoreClass = 0x12;

  static std::string ClassToken(uint32_t eventClass) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", eventClass);
    return hex;
  }
  static std::string JetStreamSubject() { return "tilo.a.*." + ClassToken(kPeerClass); }
  static std::string PublisherConf(const NatsCluster& nats, const std::string& extra = "") {
    return "servers = " + nats.Urls() +
           "\nout.mask1 = 0xffffffff\nout.jetstream = " + JetStreamSubject() + "\n" + extra;
  }
  static std::string ReceiverConf(const NatsCluster& nats) {
    return "servers = " + nats.Urls() + "\nin.1.subject = " + JetStreamSubject() +
           "\nin.1.guarantee = jetstream\nin.2.subject = tilo.a.*." + ClassToken(kCoreClass) + "\n";
  }
  static void Post(Host& host, unsigned count, unsigned first, uint32_t eventClass = kPeerClass) {
    host.Command("number " + std::to_string(count) + " " + std::to_string(first) + " " +
                 std::to_string(eventClass));
  }
  // The numbers B's peer got from its bridge, in the order it got them.
  static std::vector<long> Numbers(const Host& host, uint32_t eventClass = kPeerClass) {
    std::vector<long> numbers;
    for (const ProbeLine& line : host.FromBridge(eventClass)) {
      numbers.push_back(std::strtol(line["text"].c_str(), nullptr, 10));
    }
    return numbers;
  }
  static std::vector<long> Range(long count) {
    std::vector<long> numbers(static_cast<size_t>(count));
    for (long i = 0; i < count; ++i)
      numbers[static_cast<size_t>(i)] = i;
    return numbers;
  }
  // Waits until `host` has `count` events of the class, then a moment more: a copy sent late
  // (a redelivery) would come within it.
  static void ExpectExactly(const Host& host, long count, uint32_t eventClass = kPeerClass) {
    ASSERT_TRUE(ProbeLog::WaitUntil(
        [&] { return Numbers(host, eventClass).size() >= static_cast<size_t>(count); },
        seconds(60)))
        << Numbers(host, eventClass).size() << " of " << count << "\n"
        << host.Stderr();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(Numbers(host, eventClass), Range(count)) << host.Stderr();
  }

  TempDir m_stores;
};

// An event posted on host A reaches the plug-in on host B with its type, class, body and every
// payload byte, in the order posted; B's copy comes from B's bridge.
TEST_F(NatsBridgeE2e, EventsCrossWithEveryFieldAndByte) {
  NatsCluster nats(1, m_stores.path());
  Host a("a", 0xb1, OutConf(nats.Urls()));
  Host b("b", 0xb2, OutConf(nats.Urls()));
  a.Start();
  b.Start();
  WarmUp(a, {&b});
  const unsigned sizes[] = {0, 1, 64, 4096, 200000};
  for (unsigned i = 0; i < std::size(sizes); ++i) {
    a.Command("post 1 " + std::to_string(sizes[i]) + " " + std::to_string(i) + " " +
              std::to_string(kPeerClass));
  }
  ASSERT_TRUE(b.WaitForFromBridge(kPeerClass, std::size(sizes))) << b.Stderr();
  std::vector<ProbeLine> got = b.FromBridge(kPeerClass);
  ASSERT_EQ(got.size(), std::size(sizes));
  for (unsigned i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(got[i].Number("type"), TILO_TYPE_SELECTOR_1);
    EXPECT_EQ(got[i].Number("key"), 0);
    EXPECT_EQ(static_cast<unsigned>(got[i].Number("size")), sizes[i]);
    EXPECT_EQ(got[i]["sum"], Hex(Fnv(PeerPayload(sizes[i], i)))) << "event " << i;
    EXPECT_EQ(got[i]["body"], Hex(Fnv(PeerBody(i)))) << "event " << i;
  }
}

// Three hosts, each on its own server of a three-node cluster, each subscribed to everything:
// an event of A reaches B and C once each and never comes back to A or goes round again.
TEST_F(NatsBridgeE2e, ThreeHostsOnAClusterMakeNoLoops) {
  NatsCluster nats(3, m_stores.path());
  Host a("a", 0xb1, OutConf(nats.Url(0)));
  Host b("b", 0xb2, OutConf(nats.Url(1)));
  Host c("c", 0xb3, OutConf(nats.Url(2)));
  a.Start();
  b.Start();
  c.Start();
  WarmUp(a, {&b, &c});
  WarmUp(b, {&a, &c});
  const size_t kCount = 50;
  a.Command("post " + std::to_string(kCount) + " 100 0 " + std::to_string(kPeerClass));
  ASSERT_TRUE(b.WaitForFromBridge(kPeerClass, kCount));
  ASSERT_TRUE(c.WaitForFromBridge(kPeerClass, kCount));
  // Proving that nothing more comes takes a bounded wait: a loop would have brought copies back
  // within a fraction of it.
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(b.FromBridge(kPeerClass).size(), kCount);
  EXPECT_EQ(c.FromBridge(kPeerClass).size(), kCount);
  EXPECT_TRUE(a.FromBridge(kPeerClass).empty());
}

class NatsBridgeRestart : public NatsBridgeE2e, public ::testing::WithParamInterface<int> {};

// A broker restart in the middle (the one server, or one node of a three-node cluster with the
// stream on every node): every event on the JetStream subject arrives (at least once); on the
// core subject at most those in flight are lost, and the test says how many.
TEST_P(NatsBridgeRestart, LosesNothingOnJetStream) {
  const int nodes = GetParam();
  NatsCluster nats(nodes, m_stores.path());
  std::string jetStream = "tilo.a.*." + [] {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", kPeerClass);
    return std::string(hex);
  }();
  Host a("a", 0xb1,
         "servers = " + nats.Urls() + "\nout.mask1 = 0xffffffff\nout.jetstream = " + jetStream +
             "\njetstream.replicas = " + std::to_string(nodes) + "\n");
  Host b("b", 0xb2,
         "servers = " + nats.Urls() + "\nin.1.subject = " + jetStream +
             "\nin.1.guarantee = jetstream\nin.2.subject = tilo.a.*.00000011\n");
  ASSERT_NO_FATAL_FAILURE(StartPair(a, b));
  WarmUp(a, {&b});

  const unsigned kEach = 30;
  auto post = [&](unsigned seed) {
    a.Command("post " + std::to_string(kEach) + " 256 " + std::to_string(seed) + " " +
              std::to_string(kPeerClass));
    a.Command("post " + std::to_string(kEach) + " 256 " + std::to_string(seed) + " " +
              std::to_string(kWarmUpClass));
  };
  post(0);
  ASSERT_TRUE(b.WaitForFromBridge(kPeerClass, kEach));
  nats.Stop(0);
  if (nodes == 1) {
    ASSERT_TRUE(a.LogHas("disconnects"));
  }
  post(kEach);
  nats.Start(0);
  if (nodes == 1) {
    ASSERT_TRUE(a.LogHas("reconnects"));
  }
  // The core subject is at most once: until both bridges are back on a node (in a cluster each
  // may have been on the restarted one, or not) and B's subscription is known there again, a
  // core event finds no one. So the last batch goes once a warm-up event (the same body as the
  // first one: it adds nothing to the count below) has crossed again.
  auto warmUps = [&] {
    size_t n = 0;
    for (const ProbeLine& line : b.FromBridge(kWarmUpClass))
      n += line["body"] == Hex(Fnv(PeerBody(200))) ? 1 : 0;
    return n;
  };
  const size_t warmUpsBefore = warmUps();
  ASSERT_TRUE(ProbeLog::WaitUntil(
      [&] {
        a.Command("post 1 0 200 " + std::to_string(kWarmUpClass));
        return warmUps() > warmUpsBefore;
      },
      seconds(30)))
      << a.Stderr() << b.Stderr();
  post(2 * kEach);

  auto distinct = [&](uint32_t eventClass) {
    std::set<std::string> bodies;
    for (const ProbeLine& line : b.FromBridge(eventClass))
      bodies.insert(line["body"]);
    return bodies.size();
  };
  EXPECT_TRUE(ProbeLog::WaitUntil([&] { return distinct(kPeerClass) == 3 * kEach; }, seconds(60)))
      << distinct(kPeerClass) << " of " << 3 * kEach << "\n"
      << a.Stderr() << b.Stderr();
  // The core subject's last batch went after the reconnect: once it is in, nothing else comes.
  ASSERT_TRUE(ProbeLog::WaitUntil([&] {
    for (const ProbeLine& line : b.FromBridge(kWarmUpClass)) {
      if (line["body"] == Hex(Fnv(PeerBody(3 * kEach - 1))))
        return true;
    }
    return false;
  }));
  size_t lost = 3 * kEach + 1 - distinct(kWarmUpClass);
  std::printf("core subject: %zu of %u events lost across the restart\n", lost, 3 * kEach);
  EXPECT_LE(lost, kEach);
}

INSTANTIATE_TEST_SUITE_P(Brokers, NatsBridgeRestart, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("SingleServer")
                                                  : std::string("ThreeNodeCluster");
                         });

// A request posted on A is asked of B, whose peer answers; the answer reaches A's peer under
// the request's key, from A's bridge.
TEST_F(NatsBridgeE2e, RequestAnsweredAcrossHosts) {
  NatsCluster nats(1, m_stores.path());
  Host a("a", 0xb1,
         "servers = " + nats.Urls() +
             "\nrequest.mask0 = 0x20\nrequest.type = 1\nrequest.class = 0x20\n"
             "request.timeout_ms = 1500\n");
  Host b("b", 0xb2,
         "servers = " + nats.Urls() +
             "\nout.mask1 = 0x30\nrequest.answer = on\nrequest.collect_ms = 300\n");
  a.Start();
  b.Start();
  // The bridges connect in the background: B answers once its subscription is in place.
  ASSERT_TRUE(a.LogHas("connected to the broker"));
  ASSERT_TRUE(b.LogHas("connected to the broker"));
  a.Command("request 4242");
  std::string expected = "answer-" + std::to_string(b.pid());
  ASSERT_TRUE(ProbeLog::WaitUntil(
      [&] {
        for (const ProbeLine& line : a.FromBridge(0x30)) {
          if (line["text"] == expected && line.Number("key") == 4242)
            return true;
        }
        return false;
      },
      seconds(20)))
      << a.Stderr() << b.Stderr();
}

// Settings the bridge cannot use fail its load with one line naming the file and what is wrong;
// the service and its other plug-ins run on.
TEST_F(NatsBridgeE2e, UnusableSettingsFailTheLoadOnly) {
  struct Case {
    const char* conf;
    const char* line;
  } cases[] = {
      {"servers = nats://127.0.0.1:1\nin.1.subject = Not A Subject\n",
       "nats-bridge.conf: setting \"in.1.subject\""},
      {"servers = nats://127.0.0.1:1\nthis line is no setting\n",
       "nats-bridge.conf: setting \"servers\": missing"},
      {"servers = nats://127.0.0.1:1\ntoken = s3cret\ncredentials = /nowhere\n",
       "nats-bridge.conf: setting \"token\""},
      {"servers = nats://127.0.0.1:1\nout.jetstraem = tilo.>\n",
       "nats-bridge.conf: unknown setting \"out.jetstraem\" (did you mean \"out.jetstream\"?)"},
  };
  for (const Case& c : cases) {
    Host host("a", 0xb1, c.conf);
    host.Start();
    EXPECT_TRUE(host.LogHas(c.line, seconds(1))) << host.Stderr();
    EXPECT_EQ(host.Stderr().find("s3cret"), std::string::npos);
    host.Command("post 1 3 0 " + std::to_string(kPeerClass));
    EXPECT_TRUE(ProbeLog::WaitUntil([&] { return !host.Writes(0x50).empty(); })) << c.conf;
  }
}

}  // namespace

// A typo in the bridge's settings is found by the configuration check, before any restart: the
// bridge declares its keys, so `--check-config && systemctl restart` never restarts into a
// service without its bridge.
TEST_F(NatsBridgeE2e, ATypoInTheSettingsFailsTheConfigurationCheck) {
  Host typo("a", 0xb1, "servers = nats://127.0.0.1:1\nout.jetstraem = tilo.>\n");
  auto [status, report] = typo.CheckConfig();
  EXPECT_EQ(status, 1) << report;
  EXPECT_NE(report.find("error: plugin nats-bridge.so settings file "), std::string::npos)
      << report;
  EXPECT_NE(report.find("nats-bridge.conf: unknown setting \"out.jetstraem\" (did you mean "
                        "\"out.jetstream\"?); a start does not load it"),
            std::string::npos)
      << report;
  Host good("a", 0xb1, "servers = nats://127.0.0.1:1\nout.jetstream = tilo.>\n");
  EXPECT_EQ(good.CheckConfig().second.find("unknown setting"), std::string::npos);
}

// JetStream between real services: host A publishes numbered events on a JetStream subject,
// host B takes them through its durable consumer and a core subject beside it.

// B is stopped and started again three times, with events published while it runs and while it
// is away: its durable consumer resumes where it was, and every event arrives once, in order.
TEST_F(NatsBridgeE2e, JetStreamRestartedReceiverGetsEachEventOnceInOrder) {
  NatsCluster nats(1, m_stores.path());
  Host a("a", 0xb1, PublisherConf(nats));
  Host b("b", 0xb2, ReceiverConf(nats));
  ASSERT_NO_FATAL_FAILURE(StartPair(a, b));
  const unsigned kBatch = 40;
  unsigned sent = 0;
  for (int restart = 0; restart < 3; ++restart) {
    Post(a, kBatch, sent);
    sent += kBatch;
    ASSERT_TRUE(ProbeLog::WaitUntil([&] { return Numbers(b).size() >= sent; }, seconds(30)))
        << b.Stderr();
    b.Stop();
    Post(a, kBatch, sent);  // while B is away
    sent += kBatch;
    b.Start();
    ASSERT_TRUE(b.LogHas("consumer tilo-b-in1")) << b.Stderr();
  }
  ExpectExactly(b, sent);
}

// The broker is killed (SIGKILL) while B takes a stream of events, and A posts more while it is
// down: once it is back, B has every event once, in order.
TEST_F(NatsBridgeE2e, JetStreamBrokerKilledMidStreamLosesDuplicatesAndReordersNothing) {
  NatsCluster nats(1, m_stores.path());
  Host a("a", 0xb1, PublisherConf(nats));
  Host b("b", 0xb2, ReceiverConf(nats));
  ASSERT_NO_FATAL_FAILURE(StartPair(a, b));
  const unsigned kHalf = 2000;
  Post(a, kHalf, 0);
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return Numbers(b).size() >= 100; }, seconds(30)));
  nats.Kill(0);
  Post(a, kHalf, kHalf);
  nats.Start(0);
  ExpectExactly(b, 2 * kHalf);
}

// The broker hangs (SIGSTOP) while A has core and JetStream events to publish: A's service still
// stops, within its bound, with one line for the JetStream events it could not deliver.
TEST_F(NatsBridgeE2e, JetStreamStopIsBoundedWhileTheBrokerHangs) {
  NatsCluster nats(1, m_stores.path());
  Host a("a", 0xb1, PublisherConf(nats, "buffer.bytes = 67108864\n"));
  a.Start();
  ASSERT_TRUE(a.LogHas("stream tilo-a ready"));
  nats.Pause(0, true);
  // Enough core NATS bytes to fill the socket's buffers, so that a write blocks.
  a.Command("post 200 200000 0 " + std::to_string(kCoreClass));
  Post(a, 100, 0);
  // The peer sees its own events too: once it has all 300, so has the bridge.
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return a.Writes(0x50).size() >= 300; }, seconds(30)));
  kill(a.pid(), SIGTERM);
  std::optional<int> status = a.WaitForExit(seconds(20));
  nats.Pause(0, false);
  ASSERT_TRUE(status.has_value()) << "the stop did not end while the broker hung\n" << a.Stderr();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(a.LogHas("JetStream events not acknowledged", seconds(1))) << a.Stderr();
}

// The broker comes back without its JetStream state: A makes its stream again and B its
// consumer; core events go on meanwhile, never held behind the JetStream ones.
TEST_F(NatsBridgeE2e, JetStreamLostStreamIsMadeAgainAndCoreEventsGoOn) {
  NatsCluster nats(1, m_stores.path());
  Host a("a", 0xb1, PublisherConf(nats));
  Host b("b", 0xb2, ReceiverConf(nats));
  ASSERT_NO_FATAL_FAILURE(StartPair(a, b));
  Post(a, 10, 0);
  ASSERT_TRUE(ProbeLog::WaitUntil([&] { return Numbers(b).size() >= 10; }));
  nats.Stop(0);
  std::filesystem::remove_all(nats.StoreDir(0));
  nats.Start(0);
  ASSERT_TRUE(a.LogHas("reconnects")) << a.Stderr();
  Post(a, 10, 10);
  Post(a, 10, 0, kCoreClass);
  // Core NATS: at most once; the sender repeats until B has one, which it must get while the
  // JetStream events are still being set up again.
  ASSERT_TRUE(ProbeLog::WaitUntil([&] {
    Post(a, 1, 100, kCoreClass);
    return !Numbers(b, kCoreClass).empty();
  }));
  ExpectExactly(b, 20);
  EXPECT_TRUE(b.LogHas("made again", seconds(1))) << b.Stderr();
}

// ---- The wire format, read and written by a client from another code base ----

// The value of `"name":` in one flat JSON line of the wire client (strings without quotes).
std::string JsonField(const std::string& line, const std::string& name) {
  size_t at = line.find("\"" + name + "\":");
  if (at == std::string::npos)
    return "";
  size_t begin = at + name.size() + 3;
  if (line[begin] == '"') {
    return line.substr(begin + 1, line.find('"', begin + 1) - begin - 1);
  }
  return line.substr(begin, line.find_first_of(",}", begin) - begin);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

std::unique_ptr<ChildProcess> WireClient(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {NODE_EXECUTABLE,
                                   std::string(WIRE_CLIENT_DIR) + "/wire_client.js"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return std::make_unique<ChildProcess>(ChildOptions(NODE_EXECUTABLE, argv));
}

// The layout in docs/multi-host.md, as tests/nats-client/wire_client.js (the `nats` package for
// Node.js) reads and writes it: what the bridge publishes decodes field by field, and what the
// client builds reaches a local plug-in with every field intact. Messages that break a rule of
// the layout are dropped and counted by reason in the bridge's log.
TEST_F(NatsBridgeE2e, AnIndependentClientReadsAndWritesTheDocumentedLayout) {
  ASSERT_TRUE(std::filesystem::exists(std::string(WIRE_CLIENT_DIR) + "/node_modules/nats"))
      << "the wire client's packages are missing: run scripts/install-deps";
  NatsCluster nats(1, m_stores.path());
  Host a("a", 0xb1,
         "servers = " + nats.Urls() + "\nout.mask1 = 0xffffffff\nin.1.subject = tilo.n.>\n");
  a.Start();

  // Out: the client decodes what the bridge publishes.
  std::unique_ptr<ChildProcess> listener = WireClient({nats.Url(0), "listen", "tilo.a.>"});
  ASSERT_TRUE(listener->WaitForStdout("ready\n", milliseconds(30000))) << listener->Stderr();
  ASSERT_TRUE(ProbeLog::WaitUntil(
      [&] {
        a.Command("post 1 0 200 " + std::to_string(kWarmUpClass));
        return listener->WaitForStdout("\"class\":17,", milliseconds(200));
      },
      seconds(30)))
      << listener->Stderr();
  const unsigned sizes[] = {0, 1, 64, 4096, 100000};
  for (unsigned i = 0; i < std::size(sizes); ++i) {
    a.Command("post 1 " + std::to_string(sizes[i]) + " " + std::to_string(i) + " " +
              std::to_string(kPeerClass));
  }
  std::vector<std::string> decoded;
  ASSERT_TRUE(ProbeLog::WaitUntil(
      [&] {
        decoded.clear();
        for (const std::string& line : Lines(listener->Stdout())) {
          if (JsonField(line, "class") == std::to_string(kPeerClass))
            decoded.push_back(line);
        }
        return decoded.size() >= std::size(sizes);
      },
      seconds(30)))
      << listener->Stdout() << listener->Stderr();
  ASSERT_EQ(decoded.size(), std::size(sizes));
  uint64_t lastSequence = 0;
  for (unsigned i = 0; i < std::size(sizes); ++i) {
    const std::string& line = decoded[i];
    SCOPED_TRACE(line);
    EXPECT_EQ(JsonField(line, "subject"), "tilo.a.00000002.00000010");
    EXPECT_EQ(JsonField(line, "magic"), "TLEV");
    EXPECT_EQ(JsonField(line, "version"), "1");
    EXPECT_EQ(JsonField(line, "kind"), "0");
    EXPECT_EQ(JsonField(line, "sender"), std::to_string(0x50));
    EXPECT_EQ(JsonField(line, "key"), "0");
    EXPECT_EQ(JsonField(line, "type"), std::to_string(TILO_TYPE_SELECTOR_1));
    unsigned bodyLength = std::stoul(JsonField(line, "bodyLength"));
    unsigned prefix = std::stoul(JsonField(line, "prefix"));
    EXPECT_EQ(prefix, 48 + bodyLength);
    EXPECT_EQ(JsonField(line, "size"), std::to_string(sizes[i]));
    EXPECT_EQ(JsonField(line, "length"), std::to_string(prefix + sizes[i]));
    EXPECT_EQ(JsonField(line, "body"), Hex(Fnv(PeerBody(i))));
    EXPECT_EQ(JsonField(line, "sum"), Hex(Fnv(PeerPayload(sizes[i], i))));
    uint64_t sequence = std::stoull(JsonField(line, "sequence"));
    EXPECT_GT(sequence, lastSequence);
    lastSequence = sequence;
  }

  // In: what the client builds from the layout reaches the peer whole; the malformed ones
  // before them are counted, each by its reason.
  std::unique_ptr<ChildProcess> publisher = WireClient({nats.Url(0), "publish", "tilo.n"});
  ASSERT_EQ(publisher->Wait(seconds(30)), 0) << publisher->Stderr();
  const unsigned kBody[] = {0, 1, 47, 152, 5};
  const unsigned kPayload[] = {0, 1, 100, 5000, 3};
  for (unsigned m = 0; m < std::size(kBody); ++m) {
    ASSERT_TRUE(a.WaitForFromBridge(0x40 + m, 1)) << "message " << m << "\n" << a.Stderr();
    ProbeLine got = a.FromBridge(0x40 + m).front();
    std::string body(TILO_EVENT_BODY_SIZE, '\0');
    for (unsigned j = 0; j < kBody[m]; ++j)
      body[j] = static_cast<char>((m * 13 + j + 1) % 255 + 1);
    std::string payload(kPayload[m], '\0');
    for (unsigned k = 0; k < kPayload[m]; ++k)
      payload[k] = static_cast<char>((m * 7 + k * 3) % 256);
    EXPECT_EQ(got.Number("type"), 2) << m;
    EXPECT_EQ(got.Number("key"), 0) << m;
    EXPECT_EQ(static_cast<unsigned>(got.Number("size")), kPayload[m]) << m;
    EXPECT_EQ(got["body"], Hex(Fnv(body))) << m;
    EXPECT_EQ(got["sum"], Hex(Fnv(payload))) << m;
  }
  for (const char* reason :
       {"(prefix_length)", "(body_length)", "(payload_too_large)", "(version)"}) {
    EXPECT_TRUE(a.LogHas(std::string(" 1 malformed messages dropped ") + reason)) << reason << "\n"
                                                                                  << a.Stderr();
  }
  EXPECT_TRUE(a.FromBridge(0x60).empty());
}

// ---- Diagnostics ----

// A broker that refuses the bridge's credentials is reported as that, not as a broker that is
// away; no secret reaches the log: neither the token, nor the password in a server's URL, and a
// settings file with a token that others may read is warned about.
TEST_F(NatsBridgeE2e, RefusedCredentialsAreNamedAndSecretsNeverLogged) {
  const int port = FreeLoopbackPort();
  ChildProcess broker(ChildOptions(
      "/usr/sbin/nats-server",
      {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port), "--auth", "the-right-one"}));
  broker.CloseStdin();
  ASSERT_TRUE(broker.WaitForStderr("Server is ready", seconds(30))) << broker.Stderr();
  const std::string url = "nats://alice:PASSW0RD@127.0.0.1:" + std::to_string(port);
  Host a("a", 0xb1, "servers = " + url + "\ntoken = s3cret-token\n");
  a.Start();
  EXPECT_TRUE(a.LogHas("authorization violation")) << a.Stderr();
  EXPECT_TRUE(a.LogHas("bridging to nats://<hidden>@127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(a.LogHas("holds secrets (token) and is readable by others")) << a.Stderr();
  EXPECT_EQ(a.Stderr().find("PASSW0RD"), std::string::npos) << a.Stderr();
  EXPECT_EQ(a.Stderr().find("s3cret-token"), std::string::npos) << a.Stderr();
  kill(broker.pid(), SIGTERM);
  broker.Wait(seconds(30));
}

// A password holding any of the characters a URL gives meaning to ('/', '?', '#', '@', ':'), as
// base64 secrets do, is masked whole in every line the service logs, by the one rule: everything
// between "://" and the last '@'.
TEST_F(NatsBridgeE2e, PasswordsWithUrlCharactersNeverReachTheLog) {
  const int port = FreeLoopbackPort();
  ChildProcess broker(ChildOptions(
      "/usr/sbin/nats-server",
      {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port), "--auth", "the-right-one"}));
  broker.CloseStdin();
  ASSERT_TRUE(broker.WaitForStderr("Server is ready", seconds(30))) << broker.Stderr();
  uint32_t id = 0xc1;
  for (const char* password :
       {"PA/SS-W0RD", "PA?SS-W0RD", "PA#SS-W0RD", "PA@SS-W0RD", "PA:SS-W0RD"}) {
    Host host("h", id++,
              "servers = nats://alice:" + std::string(password) +
                  "@127.0.0.1:" + std::to_string(port) + "\n");
    host.Start();
    EXPECT_TRUE(host.LogHas("bridging to nats://<hidden>@127.0.0.1:" + std::to_string(port)))
        << password << "\n"
        << host.Stderr();
    // The broker's refusal, with whatever the client says of the server, is logged too.
    EXPECT_TRUE(host.LogHas("authorization violation")) << password << "\n" << host.Stderr();
    EXPECT_EQ(host.Stderr().find("SS-W0RD"), std::string::npos) << password << "\n"
                                                                << host.Stderr();
  }
  kill(broker.pid(), SIGTERM);
  broker.Wait(seconds(30));
}

// ---- Loops and collisions within one machine ----

// Two copies of the bridge in one service, each subscribed to what the other publishes: an event
// that came in through one is never published again by the other, so one post arrives once
// through each and nothing goes round.
TEST_F(NatsBridgeE2e, TwoBridgesInOneServiceMakeNoLoop) {
  NatsCluster nats(1, m_stores.path());
  Host host("a", 0xb1,
            "servers = " + nats.Urls() + "\nout.mask1 = 0xffffffff\nin.1.subject = tilo.b.>\n");
  host.AddBridge("nats-bridge-2", "host = b\nid = 0xb2\nservers = " + nats.Urls() +
                                      "\nout.mask1 = 0xffffffff\nin.1.subject = tilo.a.>\n");
  host.Start();
  auto count = [&](uint32_t bridge, uint32_t eventClass) {
    size_t n = 0;
    for (const ProbeLine& line : host.Writes(bridge)) {
      n += static_cast<uint32_t>(line.Number("class")) == eventClass ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(ProbeLog::WaitUntil(
      [&] {
        host.Command("post 1 0 200 " + std::to_string(kWarmUpClass));
        return count(0xb1, kWarmUpClass) > 0 && count(0xb2, kWarmUpClass) > 0;
      },
      seconds(30)))
      << host.Stderr();
  host.Command("post 1 10 0 " + std::to_string(kPeerClass));
  ASSERT_TRUE(ProbeLog::WaitUntil(
      [&] { return count(0xb1, kPeerClass) > 0 && count(0xb2, kPeerClass) > 0; }, seconds(30)));
  // A loop would have brought copies back within a fraction of this bounded wait.
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(count(0xb1, kPeerClass), 1u);
  EXPECT_EQ(count(0xb2, kPeerClass), 1u);
}

// Two services on one machine, both with the machine's name as host token: each would drop the
// other's events as its own. The collision is reported, naming the token and the way out.
TEST_F(NatsBridgeE2e, TwoServicesWithOneHostTokenAreReported) {
  NatsCluster nats(1, m_stores.path());
  Host a("", 0xb1, OutConf(nats.Urls()));
  Host b("", 0xb2, OutConf(nats.Urls()));
  a.Start();
  b.Start();
  const std::string report = "another running bridge uses host token";
  ASSERT_TRUE(ProbeLog::WaitUntil(
      [&] {
        a.Command("post 1 0 0 " + std::to_string(kPeerClass));
        b.Command("post 1 0 0 " + std::to_string(kPeerClass));
        return a.LogHas(report, seconds(0)) && b.LogHas(report, seconds(0));
      },
      seconds(30)))
      << a.Stderr() << b.Stderr();
  EXPECT_TRUE(a.LogHas("give each its own `host`"));
}

// ---- Metrics and health ----

// What curl prints for http://127.0.0.1:<port><path>, with the status code on a last line.
std::string Curl(int port, const std::string& path) {
  ChildProcess curl(
      ChildOptions("/usr/bin/curl", {"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}\n",
                                     "http://127.0.0.1:" + std::to_string(port) + path}));
  curl.Wait(seconds(20));
  return curl.Stdout();
}

// The value of the sample `series` (name and labels, as printed) in a /metrics text, or -1.
double Sample(const std::string& metrics, const std::string& series) {
  size_t at = metrics.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(metrics.substr(at + series.size() + 2));
}

// The bridge's counts on /metrics (--metrics), with the `plugin` label: published, received,
// malformed by reason, connected; while no broker is reachable /health names the bridge as
// degraded and the gauge drops to 0; once the broker is back, the reconnect is counted.
TEST_F(NatsBridgeE2e, MetricsShowTheBridgesCountsAndHealth) {
  NatsCluster nats(1, m_stores.path());
  Host a("a", 0xb1,
         "servers = " + nats.Urls() + "\nout.mask1 = 0xffffffff\nin.1.subject = tilo.n.>\n");
  const int port = FreeLoopbackPort();
  a.Start({"--metrics", "127.0.0.1:" + std::to_string(port)});
  const std::string plugin = "{plugin=\"nats-bridge.so\"";
  // Connected, so its subscription is on the broker before the client publishes.
  ASSERT_TRUE(ProbeLog::WaitUntil(
      [&] {
        return Sample(Curl(port, "/metrics"), "tiloserver_plugin_nats_connected" + plugin + "}") ==
               1;
      },
      seconds(30)));
  a.Command("post 3 10 0 " + std::to_string(kPeerClass));
  std::unique_ptr<ChildProcess> publisher = WireClient({nats.Url(0), "publish", "tilo.n"});
  ASSERT_EQ(publisher->Wait(seconds(30)), 0) << publisher->Stderr();

  const std::map<std::string, double> expected = {
      {"tiloserver_plugin_nats_published_total" + plugin + "}", 3},
      {"tiloserver_plugin_nats_received_total" + plugin + "}", 5},
      {"tiloserver_plugin_nats_malformed_total" + plugin + ",reason=\"version\"}", 1},
      {"tiloserver_plugin_nats_malformed_total" + plugin + ",reason=\"prefix_length\"}", 1},
      {"tiloserver_plugin_nats_malformed_total" + plugin + ",reason=\"body_length\"}", 1},
      {"tiloserver_plugin_nats_malformed_total" + plugin + ",reason=\"payload_too_large\"}", 1},
      {"tiloserver_plugin_nats_dropped_total" + plugin + ",reason=\"buffer_full\"}", 0},
      {"tiloserver_plugin_nats_refused_total" + plugin + "}", 0},
      {"tiloserver_plugin_nats_connected" + plugin + "}", 1},
  };
  std::string metrics;
  auto matches = [&] {
    for (const auto& [series, value] : expected) {
      if (Sample(metrics, series) != value)
        return false;
    }
    return true;
  };
  EXPECT_TRUE(ProbeLog::WaitUntil(
      [&] {
        metrics = Curl(port, "/metrics");
        return matches();
      },
      seconds(30)))
      << metrics;

  nats.Stop(0);
  std::string health;
  EXPECT_TRUE(ProbeLog::WaitUntil(
      [&] {
        health = Curl(port, "/health");
        return health.find("nats-bridge.so: degraded: no broker reachable") != std::string::npos &&
               health.find("\n503\n") != std::string::npos;
      },
      seconds(30)))
      << health;
  // The same on /metrics, for an alert: the health series and its reason.
  EXPECT_TRUE(ProbeLog::WaitUntil(
      [&] {
        metrics = Curl(port, "/metrics");
        return Sample(metrics, "tiloserver_plugin_healthy" + plugin + "}") == 0 &&
               Sample(metrics, "tiloserver_plugin_degraded_info" + plugin +
                                   ",reason=\"no broker reachable\"}") == 1;
      },
      seconds(30)))
      << metrics;
  EXPECT_EQ(Sample(Curl(port, "/metrics"), "tiloserver_plugin_nats_connected" + plugin + "}"), 0);
  nats.Start(0);
  EXPECT_TRUE(ProbeLog::WaitUntil(
      [&] {
        metrics = Curl(port, "/metrics");
        return Sample(metrics, "tiloserver_plugin_nats_reconnects_total" + plugin + "}") >= 1 &&
               Sample(metrics, "tiloserver_plugin_nats_connected" + plugin + "}") == 1 &&
               Sample(metrics, "tiloserver_plugin_healthy" + plugin + "}") == 1;
      },
      seconds(30)))
      << metrics;
  EXPECT_NE(Curl(port, "/health").find("\n200\n"), std::string::npos);
}

// Two services on one machine with the same host token, before either posts anything: both say
// so in one line that names the way out, /health shows the bridge degraded while both run, and
// once one stops the other is healthy again.
TEST_F(NatsBridgeE2e, SharedHostTokenDegradesHealthWhileBothRun) {
  NatsCluster nats(1, m_stores.path());
  Host a("", 0xb1, OutConf(nats.Urls()));
  Host b("", 0xb2, OutConf(nats.Urls()));
  const int port = FreeLoopbackPort();
  a.Start({"--metrics", "127.0.0.1:" + std::to_string(port)});
  b.Start();
  const std::string report = "set `host` to a different value in each service";
  EXPECT_TRUE(a.LogHas(report)) << a.Stderr();
  EXPECT_TRUE(b.LogHas(report)) << b.Stderr();
  std::string health;
  EXPECT_TRUE(ProbeLog::WaitUntil(
      [&] {
        health = Curl(port, "/health");
        return health.find("nats-bridge.so: degraded: host token") != std::string::npos &&
               health.find("is used by another running bridge") != std::string::npos &&
               health.find("\n503\n") != std::string::npos;
      },
      seconds(30)))
      << health;
  b.Stop();
  EXPECT_TRUE(a.LogHas("any more")) << a.Stderr();
  EXPECT_TRUE(ProbeLog::WaitUntil(
      [&] {
        health = Curl(port, "/health");
        return health.find("\n200\n") != std::string::npos;
      },
      seconds(30)))
      << health;
}

// The JetStream figures on /metrics: events the stream has not acknowledged show as pending while
// the broker hangs (SIGSTOP), each publish not acknowledged within jetstream.ack_timeout_ms is
// counted as failed, and once the broker goes on every event is published once and nothing is
// left pending. The receiving side's counters are there from the start.
TEST_F(NatsBridgeE2e, JetStreamMetricsShowPendingAndFailedPublishes) {
  NatsCluster nats(1, m_stores.path());
  Host a("a", 0xb1, PublisherConf(nats, "jetstream.ack_timeout_ms = 300\n"));
  const int port = FreeLoopbackPort();
  a.Start({"--metrics", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(a.LogHas("stream tilo-a ready"));
  const std::string plugin = "{plugin=\"nats-bridge.so\"}";
  auto sample = [&](const std::string& metrics, const std::string& name) {
    return Sample(metrics, "tiloserver_plugin_nats_" + name + plugin);
  };
  std::string metrics;
  Post(a, 10, 0);
  ASSERT_TRUE(ProbeLog::WaitUntil(
      [&] {
        metrics = Curl(port, "/metrics");
        return sample(metrics, "published_total") == 10;
      },
      seconds(30)))
      << metrics;
  for (const char* name :
       {"jetstream_pending", "jetstream_unacknowledged", "jetstream_publish_failed_total",
        "duplicates_total", "missed_total", "answers_dropped_total"}) {
    EXPECT_EQ(sample(metrics, name), 0) << name << "\n" << metrics;
  }

  nats.Pause(0, true);
  Post(a, 20, 10);
  EXPECT_TRUE(ProbeLog::WaitUntil(
      [&] {
        metrics = Curl(port, "/metrics");
        return sample(metrics, "jetstream_pending") == 20 &&
               sample(metrics, "jetstream_publish_failed_total") >= 1;
      },
      seconds(30)))
      << metrics << a.Stderr();
  nats.Pause(0, false);
  EXPECT_TRUE(ProbeLog::WaitUntil(
      [&] {
        metrics = Curl(port, "/metrics");
        return sample(metrics, "published_total") == 30 &&
               sample(metrics, "jetstream_pending") == 0 &&
               sample(metrics, "jetstream_unacknowledged") == 0;
      },
      seconds(30)))
      << metrics << a.Stderr();
}
