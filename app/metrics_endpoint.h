// The operator's HTTP endpoint, served by libmicrohttpd on one thread of its own:
//   GET /metrics      the Core's figures and the plug-ins' own in the Prometheus text format
//                     (docs/metrics.md)
//   GET /health       200 "running" while the Core runs and every plug-in file found is loaded,
//                     opened with code 0 and not degraded; otherwise 503 with one line per problem
//                     ("starting" and "stopping" around the run)
//   GET /status       every plug-in file with its state, as XML; as JSON for a client that
//                     accepts application/json and not XML
//   GET /status.json  the same as JSON
//   GET /events       the events being delivered, as Server-Sent Events, filtered by the query
//                     (see tap_stream.h); at most TapHub::kMaxTaps clients at once
// Anything else is 404 (405 for a method other than GET or HEAD). The library bounds what a
// client may cost: a request line and headers beyond a few KiB are answered 414/431 and closed,
// a connection idle for kIdleSeconds is closed, one client (an IP address) may hold at most
// kConnectionsPerClient connections (more are closed at once), and at most kConnections are open
// in all. A request head must be complete RequestHeads::kHeadSeconds after the connection was
// accepted, however slowly its bytes come, and near the limit each new connection cuts the one
// whose head has waited longest (request_heads.h). So clients that trickle their requests, from
// as many addresses as they like, never keep a prompt client such as a health probe waiting.
// Answers are built from atomic counters and short locks of tables that are never held during a
// plug-in call, so a scrape never waits for the routing and the routing never waits for a scrape.
//
// The Core must outlive Close. Construction, Serve and Close: main thread; the handlers run on the
// library's thread.
#pragma once

#include <memory>
#include <string>

#include "app/operator_endpoint.h"
#include "core/metrics_report.h"

class Core;
class RequestHeads;
class TapStreams;
struct MHD_Daemon;

class MetricsEndpoint : public OperatorEndpoint {
 public:
  // At most; less when the process may open fewer than twice as many descriptors.
  static constexpr unsigned kConnections = 512;
  static constexpr unsigned kConnectionsPerClient = 256;
  static constexpr unsigned kIdleSeconds = 5;

  // Takes over `listener`, a listening socket (see listen_address.h).
  MetricsEndpoint(Core& core, int listener);
  ~MetricsEndpoint() override;
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  bool Serve() override;
  void Close() override;
  int Descriptor() const override { return m_listener; }

  // kConnections, or half the process's descriptor limit when that is less.
  static unsigned ConnectionLimit();

  // For the request handlers, on the library's thread.
  Core& core() { return m_core; }
  TapStreams& Taps() { return *m_taps; }
  RequestHeads& Heads() { return *m_heads; }
  // The Core's figures and the endpoint's own.
  CoreMetrics ReadMetrics();

 private:
  Core& m_core;
  std::unique_ptr<TapStreams> m_taps;
  std::unique_ptr<RequestHeads> m_heads;
  int m_listener;
  MHD_Daemon* m_daemon = nullptr;
};
