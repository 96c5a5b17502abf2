/*
 * Runs nats-server processes as ChildProcess children, each with its own client port and, in a
 * cluster, its own route port, all picked once in the constructor and reused on every restart.
 * Arguments builds each command line from those ports and the store root. Start launches a server
 * and waits for its readiness line, while Stop, Kill and Pause signal its pid and then wait for
 * the effect.
 */
#include "tests/support/nats_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {
const char kServer[] = "/usr/sbin/nats-server";
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back before the
// socket is closed; any failure gives 0.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) {
    close(fd);
  }
  return port;
}

NatsCluster::NatsCluster(int size, const std::string& storeRoot, bool jetStream)
    : m_storeRoot(storeRoot), m_jetStream(jetStream) {
  // Every port is chosen before any server starts because each server's routes name the cluster
  // ports of all the others; a single server gets no cluster port.
  for (int i = 0; i < size; ++i) {
    m_ports.push_back(FreeLoopbackPort());
    m_clusterPorts.push_back(size > 1 ? FreeLoopbackPort() : 0);
    m_servers.emplace_back();
  }
  for (int i = 0; i < size; ++i) {
    Start(i);
  }
}

NatsCluster::~NatsCluster() {
  // A stopped process leaves SIGTERM pending, so a paused server is resumed before it is stopped;
  // slots emptied by Kill or Stop are skipped.
  for (int i = 0; i < size(); ++i) {
    if (m_servers[i]) {
      Pause(i, false);
      Stop(i);
    }
  }
}

std::string NatsCluster::Url(int i) const {
  return "nats://127.0.0.1:" + std::to_string(m_ports[i]);
}

std::string NatsCluster::Urls() const {
  std::string urls;
  for (int i = 0; i < size(); ++i) {
    urls += (i == 0 ? "" : ",") + Url(i);
  }
  return urls;
}

std::vector<std::string> NatsCluster::Arguments(int i) const {
  std::vector<std::string> argv = {
      kServer, "-a", "127.0.0.1", "-p", std::to_string(m_ports[i]), "-n", "n" + std::to_string(i)};
  if (m_jetStream) {
    argv.insert(argv.end(), {"-js", "-sd", StoreDir(i)});
  }
  if (size() > 1) {
    argv.insert(argv.end(), {"--cluster_name", "tilo", "--cluster",
                             "nats://127.0.0.1:" + std::to_string(m_clusterPorts[i])});
    std::string routes;
    // Routes list every other server's cluster port: with three servers, server 1 routes to those
    // of servers 0 and 2.
    for (int j = 0; j < size(); ++j) {
      if (j != i) {
        routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                  std::to_string(m_clusterPorts[j]);
      }
    }
    argv.insert(argv.end(), {"--routes", routes});
  }
  return argv;
}

void NatsCluster::Start(int i) {
  ChildOptions options(kServer, Arguments(i));
  m_servers[i] = std::make_unique<ChildProcess>(options);
  // Nothing is written to the server, so its standard input is closed at once.
  m_servers[i]->CloseStdin();
  EXPECT_TRUE(m_servers[i]->WaitForStderr("Server is ready", std::chrono::seconds(20)))
      << m_servers[i]->Stderr();
}

bool NatsCluster::WaitUntilReady(int i) {
  // A single server has no cluster to wait for; otherwise either of two lines on server `i`'s
  // standard error counts, the first waited for up to 30 seconds and the second for one more.
  if (size() == 1) {
    return true;
  }
  // A clustered JetStream is usable once a meta leader is known.
  return m_servers[i]->WaitForStderr("JetStream cluster new metadata leader",
                                     std::chrono::seconds(30)) ||
         m_servers[i]->WaitForStderr("Self is new JetStream cluster metadata leader",
                                     std::chrono::seconds(1));
}

std::string NatsCluster::StoreDir(int i) const {
  return m_storeRoot + "/n" + std::to_string(i);
}

void NatsCluster::Kill(int i) {
  // The wait reaps the killed server; its ports and store stay for a later Start.
  kill(m_servers[i]->pid(), SIGKILL);
  EXPECT_TRUE(m_servers[i]->Wait(std::chrono::seconds(30)).has_value());
  // Resetting destroys the ChildProcess, which kills and reaps the server if the wait timed out.
  m_servers[i].reset();
}

void NatsCluster::Pause(int i, bool paused) {
  pid_t pid = m_servers[i]->pid();
  kill(pid, paused ? SIGSTOP : SIGCONT);
  // The signal takes effect a moment after kill returns: until every thread of the server has
  // stopped (or runs again), it may still answer (or not). A thread's state is the field after
  // the command's name, in parentheses, in /proc/<pid>/task/<tid>/stat: T while stopped.
  auto stopped = [pid] {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    bool all = true;
    std::error_code error;
    // Each entry of the task directory is one thread; an unreadable directory sets `error`, and
    // the result is then false.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream stat(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      size_t close = text.rfind(')');
      // A stat line without ')' or too short to hold a state counts as not stopped.
      all = all && close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
    }
    return all && !error;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every millisecond, for up to ten seconds, until every thread's state matches the
  // request.
  while (stopped() != paused && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(stopped(), paused) << "nats-server " << pid << " did not "
                               << (paused ? "stop" : "resume");
}

void NatsCluster::Stop(int i) {
  // SIGTERM lets the server shut down on its own; up to 30 seconds pass before the test reports a
  // failure.
  kill(m_servers[i]->pid(), SIGTERM);
  EXPECT_TRUE(m_servers[i]->Wait(std::chrono::seconds(30)).has_value());
  m_servers[i].reset();
}
