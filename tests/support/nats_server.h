// nats-server processes for the bridge's tests: one server, or a cluster of them, on free
// loopback ports, with JetStream stores in the test's own directories. Each server can be
// stopped and started again on the same ports and store (a broker restart). The destructor
// stops what still runs. One test thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();

class NatsCluster {
 public:
  // `size` servers (a cluster when more than one), each with JetStream storing under
  // `storeRoot`/n<i>. Starts them and waits until each is ready.
  NatsCluster(int size, const std::string& storeRoot, bool jetStream = true);
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  // nats://127.0.0.1:<port> of server `i`.
  std::string Url(int i) const;
  // Every server's URL, separated by commas.
  std::string Urls() const;
  int size() const { return static_cast<int>(m_ports.size()); }

  // Ends server `i` (SIGTERM, then waits); starts it again on its ports and store and waits
  // until it is ready. Both report failures through the test.
  void Stop(int i);
  void Start(int i);
  // Ends server `i` at once (SIGKILL), as a crash would.
  void Kill(int i);
  // Stops (SIGSTOP) or resumes (SIGCONT) server `i`: a broker that hangs. Returns once the
  // server is stopped (or runs again).
  void Pause(int i, bool paused);
  // Server `i`'s JetStream store; removing it while the server is down loses its state.
  std::string StoreDir(int i) const;
  // Waits until every server reports the whole cluster's routes and JetStream ready.
  bool WaitUntilReady(int i);

 private:
  std::vector<std::string> Arguments(int i) const;

  std::string m_storeRoot;
  bool m_jetStream;
  std::vector<int> m_ports;
  std::vector<int> m_clusterPorts;
  std::vector<std::unique_ptr<ChildProcess>> m_servers;
};
