// The operator's HTTP endpoint, served by libmicrohttpd on one thread of its own:
//   GET /metrics  the Core's figures in the Prometheus text format (docs/metrics.md)
//   GET /health   200 "running" while the Core runs; 503 "starting" or "stopping" otherwise
//   GET /status   the module status document the start published (XML)
// Anything else is 404 (405 for a method other than GET or HEAD). The library bounds what a
// client may cost: a request line and headers beyond a few KiB are answered 414/431 and closed,
// a connection idle for kIdleSeconds is closed, and at most kConnections are open at once (the
// others wait in the listen backlog). Answers are built from atomic counters and one short lock
// of the hold table, so a scrape never waits for the routing and the routing never waits for a
// scrape.
//
// The Core must outlive Close. Construction, Serve and Close: main thread; the handlers run on the
// library's thread.
#pragma once

#include <string>

#include "app/operator_endpoint.h"

class Core;
struct MHD_Daemon;

class MetricsEndpoint : public OperatorEndpoint {
 public:
  static constexpr unsigned kConnections = 64;
  static constexpr unsigned kIdleSeconds = 10;

  // Takes over `listener`, a listening socket (see listen_address.h).
  MetricsEndpoint(Core& core, int listener);
  ~MetricsEndpoint() override;
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  bool Serve() override;
  void Close() override;
  int Descriptor() const override { return m_listener; }

 private:
  Core& m_core;
  int m_listener;
  MHD_Daemon* m_daemon = nullptr;
};
