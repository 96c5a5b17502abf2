#include "tests/e2e/many_hosts.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kBridgeId = 0xb1;
constexpr uint32_t kJetStreamClass = 0x100;  // + the sending host's index, type selector 1
constexpr uint32_t kCoreClass = 0x200;       // + the sending host's index, type selector 2
constexpr uint32_t kAnswerClass = 0x30;      // the peer's answers to requests
// The hosts the faults hit: the first's stream loses its leader node, the next two are stopped
// and started again, the one after them is killed and started again.
constexpr int kLeaderLost = 0;
constexpr int kStopped[] = {1, 2};
constexpr int kKilled = 3;

bool WaitFor(const std::function<bool()>& done, Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(250));
  }
  return true;
}

std::string Field(const std::string& line, const char* name) {
  std::string key = std::string(" ") + name + "=";
  size_t at = line.find(key);
  if (at == std::string::npos) {
    return "";
  }
  at += key.size();
  return line.substr(at, line.find(' ', at) - at);
}

uint64_t Number(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 0);
}

struct Delivery {
  uint32_t eventClass;
  uint32_t key;
  uint64_t number;    // the sender's count (payload "<number>@<ns>")
  uint64_t postedNs;  // monotonic clock at the post
  uint64_t atNs;      // and at the delivery
  std::string text;
};

// What a host's peer wrote to its log so far, read on from where the last call stopped.
class PeerLog {
 public:
  explicit PeerLog(std::string path) : m_path(std::move(path)) {}

  void ReadOn() {
    std::ifstream file(m_path);
    file.seekg(m_offset);
    std::string line;
    while (file && std::getline(file, line)) {
      if (file.eof()) {
        break;  // an unfinished line: read again next time
      }
      m_offset += line.size() + 1;
      if (line.rfind("peer write ", 0) == 0 && Number(Field(line, "sender")) == kBridgeId) {
        std::string text = Field(line, "text");
        size_t stamp = text.find('@');
        m_deliveries.push_back({static_cast<uint32_t>(Number(Field(line, "class"))),
                                static_cast<uint32_t>(Number(Field(line, "key"))),
                                Number(text.substr(0, stamp)),
                                stamp == std::string::npos ? 0 : Number(text.substr(stamp + 1)),
                                Number(Field(line, "at")), text});
      } else if (line.rfind("peer posted ", 0) == 0) {
        ++m_batches;
        m_refused += Number(Field(line, "refused"));
      }
    }
  }
  const std::vector<Delivery>& deliveries() const { return m_deliveries; }
  uint64_t batches() const { return m_batches; }
  uint64_t refused() const { return m_refused; }

 private:
  std::string m_path;
  std::streamoff m_offset = 0;
  std::vector<Delivery> m_deliveries;
  uint64_t m_batches = 0;
  uint64_t m_refused = 0;
};

std::string HostName(int i) {
  return "h" + std::to_string(i);
}

// User and system time of a running process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i >= 14) {
      ticks += std::strtod(field.c_str(), nullptr);  // utime (14) and stime (15)
    }
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One service: tiloserver -f in a directory of its own, with the bridge and the peer.
class Host {
 public:
  Host(int index, const std::string& servers, int hosts) : m_index(index) {
    std::filesystem::create_directory(m_plugins);
    InstallTestPlugin(m_plugins, "peer.so", "", "bridge_peer");
    std::filesystem::copy_file(NATS_BRIDGE_PATH, m_plugins + "/nats-bridge.so");
    std::filesystem::permissions(m_plugins + "/nats-bridge.so", std::filesystem::perms(0755));
    std::ofstream conf(m_plugins + "/nats-bridge.conf");
    std::string name = HostName(index);
    conf << "host = " << name << "\nid = " << kBridgeId << "\nservers = " << servers
         << "\nlog.interval = 1\nout.mask1 = 0x1ff\nout.mask2 = 0x2ff\nout.jetstream = tilo."
         << name << ".00000002.*\njetstream.replicas = 3\n"
         << "request.mask0 = 0x20\nrequest.type = 1\nrequest.class = 0x20\n"
         << "request.answer = on\nrequest.timeout_ms = 2000\nrequest.collect_ms = 300\n"
         << "in.1.subject = tilo.*.00000004.*\n";
    int n = 2;
    for (int other = 0; other < hosts; ++other) {
      if (other != index) {
        conf << "in." << n << ".subject = tilo." << HostName(other) << ".00000002.*\nin." << n
             << ".guarantee = jetstream\n";
        ++n;
      }
    }
    mkfifo((m_plugins + "/peer.cmd").c_str(), 0600);
  }
  ~Host() {
    if (m_service) {
      Signal(SIGKILL);
    }
  }

  // Starts the service and returns once its start finished (not once the bridge connected).
  bool Start() {
    std::vector<std::string> argv = {m_server, "-f"};
    ChildOptions options(m_server, argv);
    options.cwd = "/";
    m_service = std::make_unique<ChildProcess>(options);
    m_service->CloseStdin();
    return m_service->WaitForStderr("Successfully started", seconds(60));
  }
  // Ends the service with `signal` and waits for it; true when it ended as that signal should
  // make it (SIGTERM: status 0).
  bool Signal(int signal) {
    m_cpuSeconds += CpuSeconds(m_service->pid());
    kill(m_service->pid(), signal);
    std::optional<ExitStatus> status = m_service->Wait(seconds(60));
    std::string log = m_service->Stderr();
    const std::string lost = "stopped with ";
    size_t at = log.rfind(lost);
    m_lostAtLastStop = at == std::string::npos || log.find(" JetStream events not acknowledged",
                                                           at) == std::string::npos
                           ? 0
                           : Number(log.substr(at + lost.size(), 20));
    m_stderr += log;
    m_service.reset();
    return status && *status == (signal == SIGTERM ? 0 : -signal);
  }
  void Command(const std::string& line) {
    int fd = open((m_plugins + "/peer.cmd").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::string text = line + "\n";
      ssize_t written = write(fd, text.data(), text.size());
      (void)written;
      close(fd);
    }
  }
  bool StderrHas(const std::string& text) const {
    return m_service && m_service->Stderr().find(text) != std::string::npos;
  }
  double CpuSecondsSoFar() const {
    return m_cpuSeconds + (m_service ? CpuSeconds(m_service->pid()) : 0);
  }
  std::string Stderr() const { return m_stderr + (m_service ? m_service->Stderr() : ""); }
  // JetStream events the bridge said it held, unacknowledged, when its last stop's bound ran out.
  uint64_t lostAtLastStop() const { return m_lostAtLastStop; }
  PeerLog& log() { return m_log; }
  int index() const { return m_index; }

  // Held by whoever posts through the host or stops it; `up` under it.
  std::mutex commandLock;
  bool up = false;
  uint64_t batchesSent = 0;  // stamp commands sent, under commandLock
  // The next numbers to post; written under commandLock, read by the counts at any time.
  std::atomic<uint64_t> nextJetStream{1};
  uint64_t nextCore = 1;

 private:
  int m_index;
  TempDir m_dir;
  std::string m_server = InstallServer(m_dir.path());
  std::string m_plugins = m_dir.Path("plugins");
  PeerLog m_log{m_plugins + "/peer.log"};
  std::unique_ptr<ChildProcess> m_service;
  double m_cpuSeconds = 0;
  std::string m_stderr;
  uint64_t m_lostAtLastStop = 0;
};

// The broker side: stream information from whichever node answers.
class StreamInfo {
 public:
  explicit StreamInfo(const NatsCluster& nats) {
    std::vector<std::string> urls;
    std::vector<const char*> servers;
    for (int i = 0; i < nats.size(); ++i) {
      urls.push_back(nats.Url(i));
    }
    for (const std::string& url : urls) {
      servers.push_back(url.c_str());
    }
    natsOptions* options = nullptr;
    natsStatus s = natsOptions_Create(&options);
    s = s == NATS_OK ? natsOptions_SetServers(options, servers.data(), nats.size()) : s;
    s = s == NATS_OK ? natsOptions_SetTimeout(options, 2000) : s;
    s = s == NATS_OK ? natsOptions_SetMaxReconnect(options, -1) : s;
    s = s == NATS_OK ? natsConnection_Connect(&m_connection, options) : s;
    s = s == NATS_OK ? natsConnection_JetStream(&m_js, m_connection, nullptr) : s;
    if (s != NATS_OK) {
      m_problem = std::string("no connection to the brokers: ") + natsStatus_GetText(s);
    }
    natsOptions_Destroy(options);
  }
  ~StreamInfo() {
    jsCtx_Destroy(m_js);
    natsConnection_Destroy(m_connection);
  }
  // The node (its index) leading `stream`, or -1 while none does.
  int Leader(const std::string& stream) {
    int leader = -1;
    Query(stream, [&](const jsStreamInfo& info) {
      if (info.Cluster != nullptr && info.Cluster->Leader != nullptr &&
          info.Cluster->Leader[0] == 'n') {
        leader = std::atoi(info.Cluster->Leader + 1);
      }
    });
    return leader;
  }
  void AddState(const std::string& stream, uint64_t* bytes, uint64_t* messages) {
    Query(stream, [&](const jsStreamInfo& info) {
      *bytes += info.State.Bytes;
      *messages += info.State.Msgs;
    });
  }

 private:
  void Query(const std::string& stream, const std::function<void(const jsStreamInfo&)>& use) {
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s =
        m_js == nullptr ? NATS_ERR : js_GetStreamInfo(&info, m_js, stream.c_str(), nullptr, &code);
    if (s == NATS_OK) {
      use(*info);
      jsStreamInfo_Destroy(info);
    } else if (m_js != nullptr) {
      m_problem =
          "stream " + stream + ": " + natsStatus_GetText(s) + " " + nats_GetLastError(nullptr);
    }
  }

 public:
  // What the last query that failed said.
  std::string problem() const { return m_problem; }

 private:
  std::string m_problem;

  natsConnection* m_connection = nullptr;
  jsCtx* m_js = nullptr;
};

uint64_t DirectoryBytes(const std::string& root) {
  uint64_t bytes = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error)) {
      bytes += it->file_size(error);
    }
  }
  return bytes;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
  return values[at];
}

// The simulation's state across its steps.
class Simulation {
 public:
  explicit Simulation(const ManyHostsPlan& plan)
      : m_plan(plan), m_nats(3, m_stores.path()), m_info(m_nats) {
    for (int i = 0; i < plan.hosts; ++i) {
      m_hosts.push_back(std::make_unique<Host>(i, m_nats.Urls(), plan.hosts));
    }
  }
  ~Simulation() { StopTraffic(); }

  ManyHostsReport Run() {
    if (!StartAll()) {
      return Failed("the hosts' streams and consumers were not all ready");
    }
    m_trafficStart = Clock::now();
    m_traffic = std::thread([this] { Traffic(); });
    const Clock::duration step = m_plan.traffic / 5;

    std::this_thread::sleep_for(step);
    std::string problem = KillStreamLeader("tilo-" + HostName(kLeaderLost));
    if (!problem.empty()) {
      return Failed(problem);
    }
    std::this_thread::sleep_for(step);
    if (!Checkpoint()) {
      return Failed("the JetStream events did not all arrive after the node came back");
    }
    for (int i : kStopped) {
      if (!Stop(*m_hosts[i], SIGTERM)) {
        return Failed(HostName(i) + " did not stop on SIGTERM with status 0");
      }
    }
    for (int i : kStopped) {
      if (!Restart(*m_hosts[i])) {
        return Failed(HostName(i) + " did not start again");
      }
    }
    std::this_thread::sleep_for(step);
    if (!Checkpoint()) {
      return Failed("the JetStream events did not all arrive after the graceful stops");
    }
    if (!Stop(*m_hosts[kKilled], SIGKILL)) {
      return Failed(HostName(kKilled) + " did not end on SIGKILL");
    }
    if (!Restart(*m_hosts[kKilled])) {
      return Failed(HostName(kKilled) + " did not start again");
    }
    std::this_thread::sleep_for(step);
    StopTraffic();
    m_trafficEnd = Clock::now();

    if (!WaitFor([this] { return Arrived(Positions()); }, m_plan.settle)) {
      return Failed("the last JetStream events did not reach every host");
    }
    m_settled = Clock::now();
    // Copies come, if at all, soon after the events they copy; nothing proves there are none
    // later, so the count waits a bounded moment.
    std::this_thread::sleep_for(seconds(2));
    return Count();
  }

 private:
  ManyHostsReport Failed(const std::string& what) {
    StopTraffic();
    ManyHostsReport report;
    report.failure = what;
    for (auto& host : m_hosts) {
      std::string log = host->Stderr();
      report.failure += "\n--- " + HostName(host->index()) + ", the end of its log:\n" +
                        log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    }
    return report;
  }

  // Starts every host, then waits until each has its stream and every consumer ready.
  bool StartAll() {
    for (auto& host : m_hosts) {
      if (!host->Start()) {
        return false;
      }
      host->up = true;
    }
    return WaitFor(
        [this] {
          for (auto& host : m_hosts) {
            std::string name = HostName(host->index());
            if (!host->StderrHas("JetStream stream tilo-" + name + " ready")) {
              return false;
            }
            for (int n = 2; n <= m_plan.hosts; ++n) {
              if (!host->StderrHas("consumer tilo-" + name + "-in" + std::to_string(n) + " on")) {
                return false;
              }
            }
          }
          return true;
        },
        m_plan.settle);
  }

  // Each tick every host that is up posts its batch on both subjects; every few ticks one host
  // asks the others a request.
  void Traffic() {
    const int perTick = m_plan.perTick;
    for (uint64_t tick = 0; !m_trafficDone.load(); ++tick) {
      Clock::time_point next = Clock::now() + m_plan.tick;
      for (auto& host : m_hosts) {
        std::unique_lock<std::mutex> lock(host->commandLock, std::try_to_lock);
        if (!lock.owns_lock() || !host->up) {
          continue;  // being stopped or started: it skips this tick
        }
        int i = host->index();
        host->Command("stamp " + std::to_string(perTick) + " " +
                      std::to_string(host->nextJetStream.load()) + " " +
                      std::to_string(kJetStreamClass + i) + " 1");
        host->Command("stamp " + std::to_string(perTick) + " " + std::to_string(host->nextCore) +
                      " " + std::to_string(kCoreClass + i) + " 2");
        host->batchesSent += 2;
        host->nextJetStream += perTick;
        host->nextCore += perTick;
        m_posted += 2 * perTick;
        if (tick % 5 == 0 && static_cast<int>((tick / 5) % m_hosts.size()) == i) {
          uint32_t key = 1000 + static_cast<uint32_t>(tick);
          host->Command("request " + std::to_string(key));
          std::lock_guard<std::mutex> guard(m_requestsLock);
          m_requests.push_back({i, key, UpCount() - 1});
        }
      }
      std::this_thread::sleep_until(next);
    }
  }
  // Hosts up now; asked from the traffic thread, which holds one host's lock (a read of `up`
  // of another host that is being stopped may be a moment early or late: an estimate).
  int UpCount() {
    int up = 0;
    for (auto& host : m_hosts) {
      up += m_upFlags[host->index()].load() ? 1 : 0;
    }
    return up;
  }
  void StopTraffic() {
    m_trafficDone = true;
    if (m_traffic.joinable()) {
      m_traffic.join();
    }
  }

  // Takes the host out of the traffic once what it was told to post is posted (so every event
  // counted as posted was answered 0 before the signal), then ends it with `signal`.
  bool Stop(Host& host, int signal) {
    std::lock_guard<std::mutex> lock(host.commandLock);
    host.up = false;
    m_upFlags[host.index()] = false;
    if (!WaitFor(
            [&] {
              host.log().ReadOn();
              return host.log().batches() == host.batchesSent;
            },
            m_plan.settle)) {
      return false;
    }
    uint64_t from = 1;  // the first number of the run that ends now
    for (const Cut& earlier : m_cuts) {
      from = earlier.host == host.index() ? earlier.before : from;
    }
    Cut cut{host.index(), from, host.nextJetStream.load(), signal == SIGKILL, 0};
    m_events +=
        HostName(host.index()) + (signal == SIGKILL ? " killed" : " stopped") + PositionsText();
    if (signal == SIGKILL) {
      m_killNs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count());
    }
    bool ended = host.Signal(signal);
    cut.reportedLost = host.lostAtLastStop();
    m_cuts.push_back(cut);
    return ended;
  }
  bool Restart(Host& host) {
    std::lock_guard<std::mutex> lock(host.commandLock);
    if (!host.Start()) {
      return false;
    }
    // Posts go once the bridge is connected: before that its JetStream events would only wait.
    if (!WaitFor([&] { return host.StderrHas("connected to the broker"); }, m_plan.settle)) {
      return false;
    }
    host.up = true;
    m_upFlags[host.index()] = true;
    m_events += HostName(host.index()) + " started again" + PositionsText();
    return true;
  }

  // Kills the node that leads `stream`, waits until another node leads it, and starts the
  // killed node again. Returns what did not happen, or nothing.
  std::string KillStreamLeader(const std::string& stream) {
    int leader = -1;
    if (!WaitFor([&] { return (leader = m_info.Leader(stream)) >= 0; }, m_plan.settle)) {
      return "no node leads the stream " + stream + " (" + m_info.problem() + ")";
    }
    m_events +=
        "node n" + std::to_string(leader) + ", leading " + stream + ", killed" + PositionsText();
    m_nats.Kill(leader);
    int next = -1;
    bool moved = WaitFor(
        [&] {
          next = m_info.Leader(stream);
          return next >= 0 && next != leader;
        },
        m_plan.settle);
    m_nats.Start(leader);
    m_events += "node n" + std::to_string(leader) + " started again, n" + std::to_string(next) +
                " leads" + PositionsText();
    if (!moved) {
      return "no other node took the lead of " + stream + " from n" + std::to_string(leader);
    }
    return "";
  }

  // When sender `s` posted its JetStream event `n`, as a host that got it says; 0 if none did.
  uint64_t PostedNs(int s, uint64_t n) {
    for (auto& receiver : m_hosts) {
      for (const Delivery& d : receiver->log().deliveries()) {
        if (d.eventClass == kJetStreamClass + static_cast<uint32_t>(s) && d.number == n) {
          return d.postedNs;
        }
      }
    }
    return 0;
  }

  // Each host's last JetStream number posted so far.
  std::vector<uint64_t> Positions() {
    std::vector<uint64_t> last;
    for (auto& host : m_hosts) {
      last.push_back(host->nextJetStream.load() - 1);
    }
    return last;
  }
  std::string PositionsText() {
    std::string text = " at";
    for (uint64_t last : Positions()) {
      text += " " + std::to_string(last);
    }
    return text + "\n";
  }

  // Every host has every other host's JetStream events up to `last`.
  bool Arrived(const std::vector<uint64_t>& last) {
    for (auto& receiver : m_hosts) {
      receiver->log().ReadOn();
    }
    for (auto& sender : m_hosts) {
      uint32_t eventClass = kJetStreamClass + sender->index();
      for (auto& receiver : m_hosts) {
        if (receiver == sender || last[sender->index()] == 0) {
          continue;
        }
        const std::vector<Delivery>& got = receiver->log().deliveries();
        bool found = std::any_of(got.rbegin(), got.rend(), [&](const Delivery& d) {
          return d.eventClass == eventClass && d.number == last[sender->index()];
        });
        if (!found) {
          return false;
        }
      }
    }
    return true;
  }
  // Faults come one at a time: the next once what every host posted before it has arrived
  // everywhere (so a graceful stop meets a stream that has a leader).
  bool Checkpoint() {
    std::vector<uint64_t> last = Positions();
    bool arrived = WaitFor([&] { return Arrived(last); }, m_plan.settle);
    m_events += std::string(arrived ? "all arrived" : "NOT all arrived") + PositionsText();
    return arrived;
  }

  ManyHostsReport Count() {
    ManyHostsReport report;
    std::vector<double> jetStreamLatency, coreLatency;
    auto steady = [](int i) {
      return i != kKilled &&
             std::find(std::begin(kStopped), std::end(kStopped), i) == std::end(kStopped);
    };
    // A sender's JetStream numbers before its stop or kill that reached no host: at a kill
    // whatever its bridge had not got into the stream; at a graceful stop what the bridge said
    // it still held when the stop's bound ran out.
    std::map<int, uint64_t> unreached;
    for (auto& receiver : m_hosts) {
      receiver->log().ReadOn();
      report.refusedPosts += receiver->log().refused();
    }
    for (const Cut& cut : m_cuts) {
      std::set<uint64_t> reached;
      for (auto& receiver : m_hosts) {
        for (const Delivery& d : receiver->log().deliveries()) {
          if (d.eventClass == kJetStreamClass + cut.host) {
            reached.insert(d.number);
          }
        }
      }
      uint64_t lost = 0;
      for (uint64_t n = cut.from; n < cut.before; ++n) {
        if (reached.count(n) == 0) {
          ++lost;
          report.lossIsTail =
              report.lossIsTail && reached.upper_bound(n) == reached.lower_bound(cut.before);
        }
      }
      if (cut.killed) {
        report.lostAtSenderKill += lost;
      } else {
        lost = std::min(lost, cut.reportedLost);
        report.lostAtStopBound += lost;
      }
      unreached[cut.host] += lost;
    }

    for (auto& receiver : m_hosts) {
      const int r = receiver->index();
      for (auto& sender : m_hosts) {
        const int s = sender->index();
        if (s == r) {
          continue;
        }
        for (bool jetStream : {true, false}) {
          uint32_t eventClass = (jetStream ? kJetStreamClass : kCoreClass) + s;
          uint64_t posted = (jetStream ? sender->nextJetStream.load() : sender->nextCore) - 1;
          DeliveryCounts& counts = !jetStream     ? report.core
                                   : r == kKilled ? report.atKilledReceiver
                                                  : report.jetStream;
          std::set<uint64_t> seen;
          uint64_t highest = 0;
          for (const Delivery& d : receiver->log().deliveries()) {
            if (d.eventClass != eventClass) {
              continue;
            }
            if (!seen.insert(d.number).second) {
              ++counts.duplicated;
              continue;
            }
            bool acrossRestart = std::any_of(m_cuts.begin(), m_cuts.end(), [&](const Cut& cut) {
              return cut.host == s && d.number < cut.before && highest >= cut.before;
            });
            if (d.number < highest && acrossRestart) {
              ++counts.reorderedAcrossRestart;
            } else if (d.number < highest) {
              ++counts.reordered;
              if (jetStream) {
                report.details += HostName(r) + " got " + HostName(s) + "'s " +
                                  std::to_string(d.number) + " after " + std::to_string(highest) +
                                  "\n";
              }
            }
            highest = std::max(highest, d.number);
            if (steady(r) && steady(s) && d.atNs > d.postedNs) {
              (jetStream ? jetStreamLatency : coreLatency)
                  .push_back(static_cast<double>(d.atNs - d.postedNs) / 1e6);
            }
          }
          uint64_t excused = jetStream ? unreached[s] : 0;
          uint64_t lostHere = 0;
          std::string missing;
          for (uint64_t n = 1; n <= posted; ++n) {
            if (seen.count(n) != 0) {
              continue;
            }
            if (jetStream && r == kKilled && PostedNs(s, n) != 0 && PostedNs(s, n) < m_killNs) {
              ++report.lostAtReceiverKill;  // taken in, not yet handed to the plug-in
              continue;
            }
            ++lostHere;
            missing += " " + std::to_string(n);
          }
          if (jetStream && lostHere > excused) {
            report.details += HostName(r) + " lacks of " + HostName(s) + ":" + missing + "\n";
          }
          counts.expected += posted - excused;
          counts.delivered += seen.size();
          counts.lost += lostHere >= excused ? lostHere - excused : 0;
        }
      }
    }
    for (const Request& request : m_requests) {
      std::set<std::string> answeredBy;
      for (const Delivery& d : m_hosts[request.asker]->log().deliveries()) {
        if (d.eventClass == kAnswerClass && d.key == request.key) {
          answeredBy.insert(d.text);
        }
      }
      ++report.requests;
      report.answers += answeredBy.size();
      report.answersPossible += static_cast<uint64_t>(std::max(request.othersUp, 0));
    }

    report.posted = m_posted;
    report.details = m_events + report.details;
    report.trafficSeconds = std::chrono::duration<double>(m_trafficEnd - m_trafficStart).count();
    report.settleSeconds = std::chrono::duration<double>(m_settled - m_trafficStart).count();
    report.jetStreamP50 = Percentile(jetStreamLatency, 0.5);
    report.jetStreamP99 = Percentile(jetStreamLatency, 0.99);
    report.coreP50 = Percentile(coreLatency, 0.5);
    report.coreP99 = Percentile(coreLatency, 0.99);
    for (auto& host : m_hosts) {
      report.hostFigures.push_back({HostName(host->index()), host->CpuSecondsSoFar()});
      m_info.AddState("tilo-" + HostName(host->index()), &report.streamBytes,
                      &report.streamMessages);
    }
    report.storeBytes = DirectoryBytes(m_stores.path());
    return report;
  }

  struct Request {
    int asker;
    uint32_t key;
    int othersUp;
  };

  ManyHostsPlan m_plan;
  TempDir m_stores;
  NatsCluster m_nats;
  StreamInfo m_info;
  std::vector<std::unique_ptr<Host>> m_hosts;
  std::atomic<bool> m_upFlags[16] = {true, true, true, true, true, true, true, true,
                                     true, true, true, true, true, true, true, true};
  std::thread m_traffic;
  std::atomic<bool> m_trafficDone{false};
  uint64_t m_posted = 0;  // written by the traffic thread, read after it ended
  std::mutex m_requestsLock;
  std::vector<Request> m_requests;  // guarded by m_requestsLock while the traffic runs
  std::string m_events;             // the faults, with each host's position
  // Where a host was stopped or killed: its JetStream numbers [from, before) were posted in the
  // run that ended; `reportedLost` what its bridge said it lost at the stop.
  struct Cut {
    int host;
    uint64_t from, before;
    bool killed;
    uint64_t reportedLost;
  };
  std::vector<Cut> m_cuts;
  uint64_t m_killNs = 0;  // the monotonic clock at the SIGKILL, as the peers stamp events
  Clock::time_point m_trafficStart, m_trafficEnd, m_settled;
};

std::string Counts(const char* what, const DeliveryCounts& c) {
  char line[256];
  std::snprintf(
      line, sizeof line,
      "%-34s expected %7llu  delivered %7llu  lost %5llu  duplicated %4llu  "
      "reordered %4llu, %llu more across a sender's restart\n",
      what, static_cast<unsigned long long>(c.expected),
      static_cast<unsigned long long>(c.delivered), static_cast<unsigned long long>(c.lost),
      static_cast<unsigned long long>(c.duplicated), static_cast<unsigned long long>(c.reordered),
      static_cast<unsigned long long>(c.reorderedAcrossRestart));
  return line;
}

}  // namespace

std::string ManyHostsReport::Summary() const {
  std::string text;
  char line[512];
  text += details;
  text += Counts("JetStream, between hosts:", jetStream);
  text += Counts("JetStream, into the SIGKILLed host:", atKilledReceiver);
  text += Counts("core NATS, between hosts:", core);
  std::snprintf(line, sizeof line,
                "JetStream events never published: %llu of the SIGKILLed host, %llu at graceful "
                "stops whose bound ran out (%s); taken in by the SIGKILLed host and not yet "
                "handed to its plug-in: %llu\n"
                "posts refused by the services: %llu\n"
                "requests: %llu asked, %llu answers of %llu hosts up\n",
                static_cast<unsigned long long>(lostAtSenderKill),
                static_cast<unsigned long long>(lostAtStopBound),
                lossIsTail ? "each the last posts before the end" : "NOT only the last posts",
                static_cast<unsigned long long>(lostAtReceiverKill),
                static_cast<unsigned long long>(refusedPosts),
                static_cast<unsigned long long>(requests), static_cast<unsigned long long>(answers),
                static_cast<unsigned long long>(answersPossible));
  text += line;
  uint64_t delivered = jetStream.delivered + atKilledReceiver.delivered + core.delivered;
  std::snprintf(
      line, sizeof line,
      "posted %llu events in %.1f s (%.0f/s); delivered %llu across hosts, the last "
      "%.1f s after the first post (%.0f/s)\n"
      "latency among hosts never stopped: JetStream p50 %.1f ms p99 %.1f ms; core "
      "p50 %.1f ms p99 %.1f ms\n"
      "streams hold %llu messages, %llu bytes; JetStream stores on disk (3 nodes): "
      "%llu bytes\n",
      static_cast<unsigned long long>(posted), trafficSeconds,
      static_cast<double>(posted) / trafficSeconds, static_cast<unsigned long long>(delivered),
      settleSeconds, static_cast<double>(delivered) / settleSeconds, jetStreamP50, jetStreamP99,
      coreP50, coreP99, static_cast<unsigned long long>(streamMessages),
      static_cast<unsigned long long>(streamBytes), static_cast<unsigned long long>(storeBytes));
  text += line;
  text += "CPU per service over the run (user + system):";
  for (const HostFigures& host : hostFigures) {
    std::snprintf(line, sizeof line, " %s %.2f s (%.0f%%)", host.name.c_str(), host.cpuSeconds,
                  100.0 * host.cpuSeconds / settleSeconds);
    text += line;
  }
  return text + "\n";
}

ManyHostsReport RunManyHosts(const ManyHostsPlan& plan) {
  Simulation simulation(plan);
  return simulation.Run();
}
