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
    std::ofstream(m_plugins + "/nats-bridge.conf")
        << "host = " << name << "\nid = " << bridgeId << "\nlog.interval = 1\n"
        << conf;
    EXPECT_EQ(mkfifo((m_plugins + "/peer.cmd").c_str(), 0600), 0);
  }
  ~Host() { Stop(); }

  void Start() {
    ChildOptions options(m_server, {m_server, "-f"});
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
  a.Start();
  ASSERT_TRUE(a.LogHas("stream tilo-a ready"));
  b.Start();
  ASSERT_TRUE(b.LogHas("consumer tilo-b-in1"));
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

// JetStream between real services: host A publishes numbered events on a JetStream subject,
// host B takes them through its durable consumer and a core subject beside it.
class NatsBridgeJetStream : public NatsBridgeE2e {
 protected:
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
};

// B is stopped and started again three times, with events published while it runs and while it
// is away: its durable consumer resumes where it was, and every event arrives once, in order.
TEST_F(NatsBridgeJetStream, RestartedReceiverGetsEachEventOnceInOrder) {
  NatsCluster nats(1, m_stores.path());
  Host a("a", 0xb1, PublisherConf(nats));
  Host b("b", 0xb2, ReceiverConf(nats));
  a.Start();
  ASSERT_TRUE(a.LogHas("stream tilo-a ready"));
  b.Start();
  ASSERT_TRUE(b.LogHas("consumer tilo-b-in1"));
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
TEST_F(NatsBridgeJetStream, BrokerKilledMidStreamLosesDuplicatesAndReordersNothing) {
  NatsCluster nats(1, m_stores.path());
  Host a("a", 0xb1, PublisherConf(nats));
  Host b("b", 0xb2, ReceiverConf(nats));
  a.Start();
  ASSERT_TRUE(a.LogHas("stream tilo-a ready"));
  b.Start();
  ASSERT_TRUE(b.LogHas("consumer tilo-b-in1"));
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
TEST_F(NatsBridgeJetStream, StopIsBoundedWhileTheBrokerHangs) {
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
TEST_F(NatsBridgeJetStream, LostStreamIsMadeAgainAndCoreEventsGoOn) {
  NatsCluster nats(1, m_stores.path());
  Host a("a", 0xb1, PublisherConf(nats));
  Host b("b", 0xb2, ReceiverConf(nats));
  a.Start();
  ASSERT_TRUE(a.LogHas("stream tilo-a ready"));
  b.Start();
  ASSERT_TRUE(b.LogHas("consumer tilo-b-in1"));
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
