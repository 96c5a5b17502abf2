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
  NatsCluster(int size, const std::string& storeRoot);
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
  // Waits until every server reports the whole cluster's routes and JetStream ready.
  bool WaitUntilReady(int i);

 private:
  std::vector<std::string> Arguments(int i) const;

  std::string m_storeRoot;
  std::vector<int> m_ports;
  std::vector<int> m_clusterPorts;
  std::vector<std::unique_ptr<ChildProcess>> m_servers;
};
