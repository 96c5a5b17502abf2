// The operator endpoint (--metrics) of the real executable, asked over real HTTP: the figures
// match a known traffic exactly, /health follows the start, /status is the module status
// document; clients that send too much, too slowly or too many at once neither stop the routing
// nor the answers; an address that cannot be had stops the start in every run mode. The metrics
// and health plug-ins report of themselves reach /metrics (checked by promtool), /health and
// /status (checked by xmllint and Python's JSON parser), and /health names every problem.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "app/request_heads.h"
#include "tests/plugins/post_table.h"
#include "tests/support/child_process.h"
#include "tests/support/probe_log.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A connection to the endpoint, for requests written byte by byte as a client would.
class Connection {
 public:
  // From `source`, a loopback address, when given: the endpoint tells its clients apart by address.
  explicit Connection(int port, const char* source = nullptr) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, source, &local.sin_addr);
      if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(m_fd);
        m_fd = -1;
        return;
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~Connection() {
    if (m_fd >= 0) {
      close(m_fd);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return m_fd >= 0; }
  // True once the server has closed its end of the connection (or reset it), even if what it
  // sent before is still unread: looked at now, without waiting.
  bool Closed() const {
    pollfd ready{m_fd, POLLRDHUP, 0};
    return m_fd < 0 ||
           (poll(&ready, 1, 0) == 1 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
  }
  // True while the server has neither closed the connection nor sent anything: looked at now,
  // without waiting.
  bool Idle() const {
    pollfd ready{m_fd, POLLIN | POLLRDHUP, 0};
    return m_fd >= 0 && poll(&ready, 1, 0) == 0;
  }
  // False when the server closed the connection before taking everything.
  bool Send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // A small receive buffer, set before any byte arrives: a client that stops reading is found
  // out after little data.
  void ShrinkReceiveBuffer() {
    int bytes = 4096;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  // What the server sends until `marker` has come (included), it closes the connection or
  // `timeout` passes.
  std::string ReadUntil(const std::string& marker, milliseconds timeout = seconds(20)) {
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (answer.find(marker) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{m_fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
        break;
      }
      char buffer[4096];
      ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
  }
  // Everything the server sends until it closes the connection (or `timeout` passes).
  std::string ReadAll(milliseconds timeout = seconds(20)) {
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{m_fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
        return answer;
      }
      char buffer[4096];
      ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return answer;
      }
      answer.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int m_fd = -1;
};

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

Answer Parse(const std::string& raw) {
  Answer answer;
  if (raw.rfind("HTTP/1.1 ", 0) == 0) {
    answer.status = std::stoi(raw.substr(9, 3));
  }
  size_t end = raw.find("\r\n\r\n");
  if (end != std::string::npos) {
    answer.body = raw.substr(end + 4);
  }
  return answer;
}

Answer Get(int port, const std::string& path, milliseconds timeout = seconds(20)) {
  Connection connection(port);
  if (!connection.connected() ||
      !connection.Send("GET " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n")) {
    return {};
  }
  return Parse(connection.ReadAll(timeout));
}

// The samples of an exposition, by "name{labels}" as printed.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t space = line.rfind(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos) {
      continue;
    }
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// /metrics through curl, the client an operator would use first.
std::map<std::string, double> Scrape(int port) {
  std::string command =
      "curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(port) + "/metrics";
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  for (size_t n; pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    text.append(buffer, n);
  }
  if (pipe == nullptr || pclose(pipe) != 0) {
    ADD_FAILURE() << command << " failed";
  }
  return Samples(text);
}

// What a command prints on standard output, and whether it exited with 0.
std::pair<std::string, bool> RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  for (size_t n; pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    text.append(buffer, n);
  }
  return {text, pipe != nullptr && pclose(pipe) == 0};
}

const std::regex kListening(R"(metrics endpoint listening on http://127\.0\.0\.1:(\d+)/metrics)");

class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest() {
    std::filesystem::create_directory(m_plugins);
    // No memory throttling, so that the core's notices are the start's two documents only.
    std::ofstream(m_dir.Path("core.xml"))
        << "<?xml ?><Korvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\" /></Korvo>";
  }

  ChildOptions Options(const std::vector<std::string>& switches) {
    std::vector<std::string> argv = {m_server};
    argv.insert(argv.end(), switches.begin(), switches.end());
    ChildOptions options(m_server, argv);
    options.cwd = "/";
    return options;
  }

  // The port the endpoint of `service` listens on, from its log; 0 when it says none.
  static int PortOf(ChildProcess& service) {
    if (!service.WaitForStderr("/metrics\n", seconds(20))) {
      return 0;
    }
    std::smatch found;
    std::string log = service.Stderr();
    return std::regex_search(log, found, kListening) ? std::stoi(found[1]) : 0;
  }

  TempDir m_dir;
  std::string m_server = InstallServer(m_dir.path());
  std::string m_plugins = m_dir.Path("plugins");
  ProbeLog m_log{m_plugins + "/probe.log"};
};

// The posts of tests/plugins/post_table.h, by one plug-in in its Open, and a sink that keeps
// what it is written and accepts Read calls. Every figure is known: post_table.so has 3 events
// queued and 5 refused (four with 1, one with 3); its request starts one Read in the sink beside
// the initial one; the sink is written one event and keeps it (4 bytes of payload), and is handed
// each notice of the core by IOCTL; nothing stays queued, and only the kept payload is held.
TEST_F(MetricsTest, FiguresMatchAKnownTrafficAndHealthFollowsTheStart) {
  InstallTestPlugin(m_plugins, "post_table.so", "", "post_table");
  InstallTestPlugin(m_plugins, "sink.so",
                    "id 0x30\nacceptsWrite 1\nacceptsRead 1\nmask1 5\nwriteKeep 1\n"
                    "holdForever 1\n");
  // Its Load takes long enough for the start to be seen.
  InstallTestPlugin(m_plugins, "slow.so", "id 0x40\nloadDelayMs 2000\n");
  ChildProcess service(Options({"-d", "--metrics", "127.0.0.1:0"}));
  int port = PortOf(service);
  ASSERT_NE(port, 0) << service.Stderr();

  Answer starting = Get(port, "/health");
  EXPECT_EQ(starting.status, 503);
  EXPECT_EQ(starting.body, "starting\n");
  ASSERT_TRUE(service.WaitForStdout("press any key", seconds(30))) << service.Stderr();
  Answer running = Get(port, "/health");
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(running.body, "running\n");
  Answer status = Get(port, "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("<Plugin Filename=\"sink.so\" Opened=\"1\" OpenCode=\"0\""),
            std::string::npos)
      << status.body;

  // What the allocator holds for the kept 4-byte payload: this process links the same allocator
  // as the service (tcmalloc, or the sanitizer's own).
  void* probe = malloc(4);
  const double keptBytes = static_cast<double>(malloc_usable_size(probe));
  free(probe);
  // Settled once the scheduler has published the settings (the second notice), the sink has had
  // its Write and every notice, and both Read calls have ended (their payload copies freed).
  std::map<std::string, double> m;
  auto settled = [&] {
    m = Scrape(port);
    return m["tiloserver_notices_total"] == 2 &&
           m["tiloserver_events_delivered_total{plugin=\"sink.so\",via=\"write\"}"] == 1 &&
           m["tiloserver_events_delivered_total{plugin=\"sink.so\",via=\"ioctl\"}"] == 2 &&
           m["tiloserver_read_calls_started_total{plugin=\"sink.so\"}"] == 2 &&
           m["tiloserver_queue_events"] == 0 && m["tiloserver_payload_bytes"] == keptBytes;
  };
  ASSERT_TRUE(ProbeLog::WaitUntil(settled, seconds(20)))
      << "notices " << m["tiloserver_notices_total"] << ", payload bytes "
      << m["tiloserver_payload_bytes"];
  const std::string table = "plugin=\"post_table.so\"";
  const std::map<std::string, double> expected = {
      {"tiloserver_events_posted_total{" + table + "}", 3},
      {"tiloserver_posts_refused_total{" + table + ",reason=\"refused\",code=\"1\"}", 4},
      {"tiloserver_posts_refused_total{" + table + ",reason=\"no_sequence\",code=\"3\"}", 1},
      {"tiloserver_posts_refused_total{" + table + ",reason=\"queue_full\",code=\"-1\"}", 0},
      {"tiloserver_posts_refused_total{" + table + ",reason=\"throttled\",code=\"5\"}", 0},
      {"tiloserver_events_delivered_total{" + table + ",via=\"write\"}", 0},
      {"tiloserver_events_posted_total{plugin=\"sink.so\"}", 0},
      {"tiloserver_buffers_held{plugin=\"sink.so\"}", 1},
      {"tiloserver_buffers_held{" + table + "}", 0},
      {"tiloserver_read_calls_started_total{plugin=\"slow.so\"}", 0},
      {"tiloserver_events_posted_total{plugin=\"(other)\"}", 0},
      {"tiloserver_posts_refused_total{plugin=\"(other)\",reason=\"refused\",code=\"1\"}", 0},
      {"tiloserver_requests_total", 1},
      {"tiloserver_queue_bytes", 0},
      {"tiloserver_throttling", 0},
  };
  for (const auto& [name, value] : expected) {
    ASSERT_EQ(m.count(name), 1u) << name;
    EXPECT_EQ(m[name], value) << name;
  }
  EXPECT_GT(m["tiloserver_uptime_seconds"], 0);

  service.WriteStdin("\n");
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
  EXPECT_FALSE(Connection(port).connected()) << "the endpoint ends with the service";
}

// A poster routes to a sink all along. A request line far over the limit is answered with an
// error, a client that stalls half-way through its request and a crowd of clients beyond the
// connection limit are served or held off, and meanwhile the routing goes on and every
// well-formed request is answered. In foreground mode, stopped by SIGTERM.
TEST_F(MetricsTest, BadClientsStopNeitherTheRoutingNorTheAnswers) {
  InstallTestPlugin(m_plugins, "poster.so", "id 0x50\nposter 1\n");
  InstallTestPlugin(m_plugins, "sink.so", "id 0x60\nacceptsWrite 1\nmask1 1\n");
  ChildProcess service(Options({"-f", "--metrics", "127.0.0.1:0"}));
  service.CloseStdin();
  int port = PortOf(service);
  ASSERT_NE(port, 0) << service.Stderr();
  ASSERT_TRUE(service.WaitForStderr("Successfully started", seconds(30))) << service.Stderr();
  const std::string delivered =
      "tiloserver_events_delivered_total{plugin=\"sink.so\",via=\"write\"}";

  Connection stalled(port);
  ASSERT_TRUE(stalled.Send("GET /metr"));

  Connection longUrl(port);
  std::string path = "/" + std::string(256 * 1024, 'a');
  longUrl.Send("GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n");  // may be cut off
  Answer refused = Parse(longUrl.ReadAll());
  EXPECT_TRUE(refused.status == 414 || refused.status == 431 || refused.status == 0)
      << refused.status;

  std::vector<std::unique_ptr<Connection>> crowd;
  for (int i = 0; i < 150; ++i) {
    crowd.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(
        crowd.back()->Send("GET /health HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n"))
        << i;
  }
  for (auto& connection : crowd) {
    EXPECT_EQ(Parse(connection->ReadAll()).status, 200);
  }

  double before = Scrape(port)[delivered];
  EXPECT_TRUE(ProbeLog::WaitUntil([&] { return Scrape(port)[delivered] > before; }, seconds(20)))
      << "the routing goes on while a client stalls";
  EXPECT_EQ(Get(port, "/nowhere").status, 404);

  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
}

// GET /events through curl, as an operator watches: a comment naming the filter, then only the
// events the filter admits, each with its fields and the payload's first bytes in hex. A query
// it cannot read is refused; a ninth client is turned away while eight watch; the stop ends
// every stream without waiting for its client.
TEST_F(MetricsTest, TapStreamsTheFilteredEventsToEightClientsAtMost) {
  InstallTestPlugin(m_plugins, "poster.so", "id 0x50\nposter 1\n");
  InstallTestPlugin(m_plugins, "other.so", "id 0x70\nposter 1\n");
  ChildProcess service(Options({"-f", "--metrics", "127.0.0.1:0"}));
  service.CloseStdin();
  int port = PortOf(service);
  ASSERT_NE(port, 0) << service.Stderr();
  ASSERT_TRUE(service.WaitForStderr("Successfully started", seconds(30))) << service.Stderr();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  FILE* curl =
      popen(("curl -sN --max-time 60 '" + base + "/events?sender=0x50&class=1'").c_str(), "r");
  ASSERT_NE(curl, nullptr);
  char line[1024];
  ASSERT_NE(fgets(line, sizeof line, curl), nullptr);
  EXPECT_STREQ(line, ": tiloserver events class=1 sender=0x50\n");
  for (int events = 0; events < 20;) {
    ASSERT_NE(fgets(line, sizeof line, curl), nullptr) << events;
    if (strcmp(line, "\n") == 0) {
      continue;
    }
    EXPECT_STREQ(line,
                 "data: {\"sender\": \"0x00000050\", \"type\": \"0x00000002\", \"class\": "
                 "\"0x00000001\", \"key\": 0, \"size\": 4, \"data\": \"7370616d\", \"body\": "
                 "\"\"}\n");
    ++events;
  }

  Answer bad = Get(port, "/events?mask=some");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("mask=some: not a number"), std::string::npos) << bad.body;

  std::vector<std::unique_ptr<Connection>> watchers;
  for (int i = 1; i < 8; ++i) {
    watchers.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(watchers.back()->Send("GET /events?type=0x80 HTTP/1.1\r\nHost: test\r\n\r\n"));
    EXPECT_NE(watchers.back()->ReadUntil(": tiloserver events type=0x80").find("200 OK"),
              std::string::npos);
  }
  Answer ninth = Get(port, "/events");
  EXPECT_EQ(ninth.status, 503);
  EXPECT_NE(ninth.body.find("at most 8"), std::string::npos) << ninth.body;
  EXPECT_EQ(Scrape(port)["tiloserver_taps"], 8);

  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
  EXPECT_EQ(pclose(curl), 0) << "curl saw the stream end";
}

// A client that stops reading loses events, counted in /metrics and, once it reads again, in its
// stream; delivery goes on meanwhile: the flood's posts are neither held up nor refused for a
// full queue.
TEST_F(MetricsTest, ASlowTapLosesEventsAndNeverSlowsDelivery) {
  InstallTestPlugin(m_plugins, "flood.so", "id 0x50\nposter 100\n");
  ChildProcess service(Options({"-f", "--metrics", "127.0.0.1:0"}));
  service.CloseStdin();
  int port = PortOf(service);
  ASSERT_NE(port, 0) << service.Stderr();
  ASSERT_TRUE(service.WaitForStderr("Successfully started", seconds(30))) << service.Stderr();

  Connection slow(port);
  slow.ShrinkReceiveBuffer();
  ASSERT_TRUE(slow.Send("GET /events HTTP/1.1\r\nHost: test\r\n\r\n"));
  ASSERT_NE(slow.ReadUntil(": tiloserver events").find("text/event-stream"), std::string::npos);

  const std::string posted = "tiloserver_events_posted_total{plugin=\"flood.so\"}";
  std::map<std::string, double> m;
  ASSERT_TRUE(ProbeLog::WaitUntil(
      [&] { return (m = Scrape(port))["tiloserver_tap_dropped_total"] > 0; }, seconds(30)));
  const double before = m[posted];
  EXPECT_TRUE(ProbeLog::WaitUntil([&] { return (m = Scrape(port))[posted] > before + 100000; },
                                  seconds(30)))
      << "posts go on while the tap's client reads nothing";
  EXPECT_EQ(
      m["tiloserver_posts_refused_total{plugin=\"flood.so\",reason=\"queue_full\",code=\"-1\"}"],
      0);
  EXPECT_NE(slow.ReadUntil("event: dropped\ndata: {\"dropped\": ").find("event: dropped"),
            std::string::npos);

  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
}

// An address in use, or one that is not an address: the service says why and starts nothing, in
// each run mode (the daemon's launcher says so before it forks).
TEST_F(MetricsTest, AnAddressThatCannotBeHadStopsTheStart) {
  InstallTestPlugin(m_plugins, "a.so", "id 0x20");
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string inUse = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  struct Case {
    std::vector<std::string> switches;
    int status;
    std::string says;
  } cases[] = {
      {{"-d", "--metrics", inUse}, 3, "cannot listen on " + inUse + ": Address already in use"},
      {{"-f", "--metrics", inUse}, 3, "cannot listen on " + inUse + ": Address already in use"},
      {{"--metrics", inUse}, 3, "cannot listen on " + inUse + ": Address already in use"},
      {{"-f", "--metrics", "localhost:9464"}, 255, "is not a numeric IPv4 address"},
  };
  for (const Case& c : cases) {
    ChildProcess service(Options(c.switches));
    service.CloseStdin();
    EXPECT_EQ(service.Wait(seconds(30)), c.status) << c.switches[0] << service.Stderr();
    EXPECT_NE(service.Stderr().find(c.says), std::string::npos) << service.Stderr();
  }
  EXPECT_TRUE(m_log.Lines("a.so", "load").empty()) << m_log.Dump();
  close(taken);
}

// A plug-in that counts through the host functions and reports itself degraded until the test
// lets it recover, beside one that is well: its figures appear on /metrics under its label, in a
// text promtool accepts; /health answers 503 naming it and its reason, then 200 once it is OK
// again; /status (XML) and /status.json parse and show its SDK version and health.
TEST_F(MetricsTest, PluginFiguresAndHealthReachTheEndpoint) {
  InstallTestPlugin(m_plugins, "metered.so", "", "metered");
  const std::string recover = m_dir.Path("recover");
  std::ofstream(m_plugins + "/metered.conf")
      << "degraded = no broker reachable\nrecover_file = " << recover << "\n";
  InstallTestPlugin(m_plugins, "well.so", "id 0x70\n");
  ChildProcess service(Options({"-f", "--metrics", "127.0.0.1:0"}));
  service.CloseStdin();
  int port = PortOf(service);
  ASSERT_NE(port, 0) << service.Stderr();
  ASSERT_TRUE(service.WaitForStderr("Successfully started", seconds(30))) << service.Stderr();
  const std::string base = "curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(port);

  Answer degraded = Get(port, "/health");
  EXPECT_EQ(degraded.status, 503);
  EXPECT_EQ(degraded.body, "metered.so: degraded: no broker reachable\n");
  EXPECT_NE(service.Stderr().find("plugin metered.so ID ?: health: degraded: no broker reachable"),
            std::string::npos)
      << service.Stderr();

  auto [metrics, scraped] = RunCommand(base + "/metrics");
  ASSERT_TRUE(scraped);
  auto [lint, clean] = RunCommand(base + "/metrics | promtool check metrics 2>&1");
  EXPECT_TRUE(clean) << lint << metrics;
  std::map<std::string, double> m = Samples(metrics);
  const std::map<std::string, double> expected = {
      {"tiloserver_plugin_sent_total{plugin=\"metered.so\"}", 1000},
      {"tiloserver_plugin_dropped_total{plugin=\"metered.so\",reason=\"full\"}", 2},
      {"tiloserver_plugin_dropped_total{plugin=\"metered.so\",reason=\"late\"}", 0},
      {"tiloserver_plugin_quoted_total{plugin=\"metered.so\",peer=\"a\\\"b\\\\c\\nd\"}", 0},
      {"tiloserver_plugin_connected{plugin=\"metered.so\"}", 1},
      {"tiloserver_plugin_level{plugin=\"metered.so\"}", -7},
  };
  for (const auto& [name, value] : expected) {
    ASSERT_EQ(m.count(name), 1u) << name << "\n" << metrics;
    EXPECT_EQ(m[name], value) << name;
  }
  EXPECT_NE(metrics.find("# HELP tiloserver_plugin_sent_total Events sent by the \"metered\" test "
                         "\\\\ plug-in.\n# TYPE tiloserver_plugin_sent_total counter\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("# TYPE tiloserver_plugin_level gauge\n"), std::string::npos);

  auto [xml, gotXml] = RunCommand(base + "/status");
  ASSERT_TRUE(gotXml);
  EXPECT_TRUE(RunCommand(base + "/status | xmllint --noout - 2>&1").second) << xml;
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << xml;
  EXPECT_NE(xml.find("Health=\"degraded\" HealthReason=\"no broker reachable\""), std::string::npos)
      << xml;
  auto [json, gotJson] = RunCommand(base + "/status.json");
  ASSERT_TRUE(gotJson);
  EXPECT_TRUE(RunCommand(base + "/status.json | python3 -m json.tool >/dev/null 2>&1").second)
      << json;
  EXPECT_EQ(RunCommand(base + "/status -H 'Accept: application/json'").first, json);
  EXPECT_NE(json.find("{\"file\": \"metered.so\", \"loaded\": true, \"id\": \"0x00041000\", "
                      "\"opened\": true, \"openCode\": 0, \"hasOpen\": true"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"sdkVersion\": \"1.2\", \"health\": {\"state\": \"degraded\", "
                      "\"reason\": \"no broker reachable\"}}"),
            std::string::npos)
      << json;

  std::ofstream(recover) << "";
  Answer healthy;
  EXPECT_TRUE(ProbeLog::WaitUntil(
      [&] {
        healthy = Get(port, "/health");
        return healthy.status == 200;
      },
      seconds(20)))
      << healthy.body;
  EXPECT_EQ(healthy.body, "running\n");
  EXPECT_TRUE(service.WaitForStderr("plugin metered.so 0x00041000: health: ok", seconds(20)))
      << service.Stderr();

  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
}

// /health is 503 with a line per problem for every way a plug-in file found can fail to run: a
// Load that fails, a file that is not a plug-in, an Open that returns non-zero; and when no
// plug-in is there at all.
TEST_F(MetricsTest, HealthNamesEveryProblem) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> plugins;  // file, binary
    std::string meteredSettings;
    std::vector<std::string> problems;
  } cases[] = {
      {"failures",
       {{"good.so", "probe"},
        {"failing.so", "broken_load_error"},
        {"nothing.so", "not_a_plugin"},
        {"metered.so", "metered"}},
       "open_code = 5\n",
       {"metered.so: Open returned 5\n", "failing.so: not loaded: load returned ",
        "nothing.so: not loaded: exports no Load: not a plug-in\n"}},
      {"empty directory", {}, "", {"holds no plug-in\n", "no plug-in loaded\n"}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(m_plugins);
    std::filesystem::create_directory(m_plugins);
    for (const auto& [file, binary] : c.plugins) {
      InstallTestPlugin(m_plugins, file, "id 0x80\n", binary);
    }
    std::ofstream(m_plugins + "/metered.conf") << c.meteredSettings;
    ChildProcess service(Options({"-f", "--metrics", "127.0.0.1:0"}));
    service.CloseStdin();
    int port = PortOf(service);
    ASSERT_NE(port, 0) << service.Stderr();
    ASSERT_TRUE(service.WaitForStderr("Successfully started", seconds(30))) << service.Stderr();
    Answer health = Get(port, "/health");
    EXPECT_EQ(health.status, 503) << c.name;
    for (const std::string& problem : c.problems) {
      EXPECT_NE(health.body.find(problem), std::string::npos) << c.name << ": " << problem << "\n"
                                                              << health.body;
    }
    EXPECT_EQ(health.body.find("good.so"), std::string::npos) << health.body;
    kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
  }
}

// Hundreds of idle connections, from several client addresses, and clients stalled half-way
// through a request: /health and /metrics are answered while they are all still open (so not
// after an idle timeout closed them). One address may hold only so many connections: the one
// beyond is closed at once, and the others are still served.
TEST_F(MetricsTest, IdleAndStalledClientsDelayNoAnswer) {
  InstallTestPlugin(m_plugins, "a.so", "id 0x20");
  ChildProcess service(Options({"-f", "--metrics", "127.0.0.1:0"}));
  service.CloseStdin();
  int port = PortOf(service);
  ASSERT_NE(port, 0) << service.Stderr();
  ASSERT_TRUE(service.WaitForStderr("Successfully started", seconds(30))) << service.Stderr();

  std::vector<std::unique_ptr<Connection>> idle;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 200; ++i) {
      idle.push_back(std::make_unique<Connection>(port, source));
      ASSERT_TRUE(idle.back()->connected()) << source << " " << i;
    }
  }
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<Connection>(port, "127.0.0.4"));
    ASSERT_TRUE(idle.back()->Send("GET /health HTTP/1.1\r\nHo"));
  }
  Answer health = Get(port, "/health");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(Get(port, "/metrics").status, 200);
  size_t stillOpen = 0;
  for (const auto& connection : idle) {
    stillOpen += connection->Idle() ? 1 : 0;
  }
  EXPECT_EQ(stillOpen, idle.size()) << "answered only once idle connections were closed";
  idle.clear();

  std::vector<std::unique_ptr<Connection>> greedy;
  for (int i = 0; i < 256; ++i) {
    greedy.push_back(std::make_unique<Connection>(port, "127.0.0.5"));
  }
  // Accepted in the order they came: this one after the others.
  Connection beyond(port, "127.0.0.5");
  beyond.Send("GET /health HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Parse(beyond.ReadAll()).status, 0) << "closed without an answer";
  EXPECT_EQ(Get(port, "/health").status, 200);
  size_t greedyOpen = 0;
  for (const auto& connection : greedy) {
    greedyOpen += connection->Idle() ? 1 : 0;
  }
  EXPECT_EQ(greedyOpen, greedy.size());

  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
}

// Six hundred clients from three addresses, each trickling the head of its request one byte a
// second, well within the idle time-out that any byte resets; a client cut off connects again at
// once. More than the endpoint's connection limit, less than the limit of one address each.
// Meanwhile /health from 127.0.0.1 is answered every time, before a head deadline could have
// freed a connection for it: new connections find room because the oldest unfinished heads make
// way.
TEST_F(MetricsTest, TricklingClientsCannotStarveTheHealthProbe) {
  InstallTestPlugin(m_plugins, "a.so", "id 0x20");
  ChildProcess service(Options({"-f", "--metrics", "127.0.0.1:0"}));
  service.CloseStdin();
  int port = PortOf(service);
  ASSERT_NE(port, 0) << service.Stderr();
  ASSERT_TRUE(service.WaitForStderr("Successfully started", seconds(30))) << service.Stderr();

  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::vector<std::unique_ptr<Connection>> trickling(600);
  size_t reconnected = 0;
  auto keepUp = [&] {
    for (size_t i = 0; i < trickling.size(); ++i) {
      std::unique_ptr<Connection>& client = trickling[i];
      if (client != nullptr && !client->Closed()) {
        client->Send("X");
        continue;
      }
      reconnected += client != nullptr ? 1 : 0;
      client = std::make_unique<Connection>(port, sources[i % 3]);
      client->Send("GET /health HTTP/1.1\r\nX-Slow: ");
    }
  };
  // Answered within less than the head deadline: a connection freed by it comes too late.
  const milliseconds probeWait = seconds(RequestHeads::kHeadSeconds - 1);
  for (int probe = 0; probe < 8; ++probe) {
    keepUp();
    auto asked = std::chrono::steady_clock::now();
    Answer health = Get(port, "/health", probeWait);
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(health.status, 200) << "probe " << probe;
    RecordProperty("probe" + std::to_string(probe) + "_ms",
                   std::to_string(std::chrono::duration_cast<milliseconds>(took).count()));
    std::this_thread::sleep_for(seconds(1));  // the trickle's pace, not a wait for the server
  }
  EXPECT_GT(reconnected, 0u) << "the flood never filled the endpoint";
  EXPECT_GT(Scrape(port)["tiloserver_http_connections_closed_total{reason=\"room\"}"], 0)
      << "no connection made room for a new one";
  trickling.clear();
  EXPECT_EQ(Get(port, "/health").status, 200);

  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
}

// One client that trickles its request head a byte a second, each byte well within the idle
// time-out, is cut off once the head has taken longer than its deadline, and counted.
TEST_F(MetricsTest, ATricklingHeadIsCutOffAtItsDeadline) {
  InstallTestPlugin(m_plugins, "a.so", "id 0x20");
  ChildProcess service(Options({"-f", "--metrics", "127.0.0.1:0"}));
  service.CloseStdin();
  int port = PortOf(service);
  ASSERT_NE(port, 0) << service.Stderr();
  ASSERT_TRUE(service.WaitForStderr("Successfully started", seconds(30))) << service.Stderr();

  Connection slow(port);
  ASSERT_TRUE(slow.Send("GET /health HTTP/1.1\r\nX-Slow: "));
  // Bounded: without a deadline the bytes would keep it open for ever.
  for (int second = 0; second < 4 * static_cast<int>(RequestHeads::kHeadSeconds) && !slow.Closed();
       ++second) {
    slow.Send("X");
    std::this_thread::sleep_for(seconds(1));  // the trickle's pace, not a wait for the server
  }
  EXPECT_TRUE(slow.Closed()) << "a head that never ends keeps its connection";
  EXPECT_EQ(Scrape(port)["tiloserver_http_connections_closed_total{reason=\"head_deadline\"}"], 1);
  EXPECT_EQ(Get(port, "/health").status, 200);

  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
}

// Seven clients that stop reading once they have the head of the answer and one that reads on
// (curl), on a quiet service where only the keep-alive comments pass, with a stall limit of 2 s:
// the seven are cut off, the reader keeps its tap until the stop, and a ninth client then gets a
// tap.
TEST_F(MetricsTest, TapsAreJudgedByWhatTheirClientsTake) {
  InstallTestPlugin(m_plugins, "a.so", "id 0x20");
  ChildOptions options = Options({"-f", "--metrics", "127.0.0.1:0"});
  options.extra_env.push_back("TILOSERVER_TAP_STALL_SECONDS=2");
  ChildProcess service(options);
  service.CloseStdin();
  int port = PortOf(service);
  ASSERT_NE(port, 0) << service.Stderr();
  ASSERT_TRUE(service.WaitForStderr("Successfully started", seconds(30))) << service.Stderr();

  FILE* reader = popen(
      ("curl -sN --max-time 60 -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/events")
          .c_str(),
      "r");
  ASSERT_NE(reader, nullptr);
  std::vector<std::unique_ptr<Connection>> deaf;
  for (int i = 0; i < 7; ++i) {
    deaf.push_back(std::make_unique<Connection>(port));
    deaf.back()->ShrinkReceiveBuffer();
    ASSERT_TRUE(deaf.back()->Send("GET /events HTTP/1.1\r\nHost: test\r\n\r\n"));
    // It takes the head of the answer, then nothing more.
    ASSERT_NE(deaf.back()->ReadUntil(": tiloserver events").find("200 OK"), std::string::npos);
  }
  EXPECT_TRUE(
      ProbeLog::WaitUntil([&] { return Scrape(port)["tiloserver_taps"] == 1; }, seconds(60)))
      << "clients that read nothing keep their taps";
  for (const auto& client : deaf) {
    client->ReadAll();  // what was sent before the end is still in the way
    EXPECT_TRUE(client->Closed());
  }
  Connection ninth(port);
  ASSERT_TRUE(ninth.Send("GET /events HTTP/1.1\r\nHost: test\r\n\r\n"));
  EXPECT_NE(ninth.ReadUntil(": tiloserver events").find("200 OK"), std::string::npos);

  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
  EXPECT_EQ(pclose(reader), 0) << "the reader's stream ran until the stop";
}

// A client that leaves gives its tap back at once: with eight watching, one leaves and another
// takes its place straight away. A misspelt filter parameter is refused, naming the ones there
// are, instead of showing every event.
TEST_F(MetricsTest, ALeavingClientFreesItsTapAndATypoIsRefused) {
  InstallTestPlugin(m_plugins, "a.so", "id 0x20");
  ChildProcess service(Options({"-f", "--metrics", "127.0.0.1:0"}));
  service.CloseStdin();
  int port = PortOf(service);
  ASSERT_NE(port, 0) << service.Stderr();
  ASSERT_TRUE(service.WaitForStderr("Successfully started", seconds(30))) << service.Stderr();

  Answer typo = Get(port, "/events?snder=1&type=2");
  EXPECT_EQ(typo.status, 400);
  EXPECT_EQ(typo.body,
            "unknown parameter: snder (the filter takes type, class, sender and mask)\n");

  std::vector<std::unique_ptr<Connection>> watchers;
  auto watch = [&] {
    auto client = std::make_unique<Connection>(port);
    client->Send("GET /events HTTP/1.1\r\nHost: test\r\n\r\n");
    std::string head = client->ReadUntil(": tiloserver events");
    return std::make_pair(std::move(client), head);
  };
  for (int i = 0; i < 8; ++i) {
    auto [client, head] = watch();
    ASSERT_NE(head.find("200 OK"), std::string::npos) << i << ": " << head;
    watchers.push_back(std::move(client));
  }
  for (int round = 0; round < 3; ++round) {
    watchers.erase(watchers.begin());
    auto [client, head] = watch();
    EXPECT_NE(head.find("200 OK"), std::string::npos) << round << ": " << head;
    watchers.push_back(std::move(client));
  }

  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stderr();
}

}  // namespace
