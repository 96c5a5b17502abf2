/*
 * Serves the operator endpoint with libmicrohttpd. On the library's thread, Handle passes /events
 * to the tap streams and sends every other request through Route, which builds the whole answer as
 * a string from the Core's status and metrics. RequestHeads hears when each connection starts,
 * when its head is complete and when its request ends, and its counts join ReadMetrics. Serve
 * starts the daemon on the listener taken at construction and then the taps and heads; Close
 * undoes this in the order the library needs and may run more than once.
 */
#include "app/metrics_endpoint.h"

#include <microhttpd.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>

#include "app/listen_address.h"
#include "app/request_heads.h"
#include "app/tap_stream.h"
#include "core/core.h"

namespace {

struct Answer {
  unsigned status;
  const char* contentType;
  std::string body;
};

Answer Route(MetricsEndpoint& endpoint, MHD_Connection* connection, const char* method,
             const char* url) {
  Core& core = endpoint.core();
  // The method is checked before the path, so a POST to an unknown path gets 405, not 404.
  if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    return {MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "only GET and HEAD\n"};
  }
  if (strcmp(url, "/metrics") == 0) {
    return {MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8",
            PrometheusText(endpoint.ReadMetrics())};
  }
  if (strcmp(url, "/health") == 0) {
    HealthVerdict verdict = JudgeHealth(core.ReadStatus());
    return {verdict.healthy ? unsigned{MHD_HTTP_OK} : unsigned{MHD_HTTP_SERVICE_UNAVAILABLE},
            "text/plain; charset=utf-8", verdict.text};
  }
  if (strcmp(url, "/status") == 0 || strcmp(url, "/status.json") == 0) {
    CoreStatus status = core.ReadStatus();
    if (status.phase == CorePhase::kStarting) {
      return {MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8", "starting\n"};
    }
    const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Accept");
    // JSON is chosen only when "xml" appears nowhere in Accept: "application/json,
    // application/xml" gives XML, while "application/json" alone gives JSON.
    bool json = strcmp(url, "/status.json") == 0 ||
                (accept != nullptr && strstr(accept, "application/json") != nullptr &&
                 strstr(accept, "xml") == nullptr);
    if (json) {
      return {MHD_HTTP_OK, "application/json", StatusJson(status)};
    }
    return {MHD_HTTP_OK, "application/xml; charset=utf-8", StatusXml(status)};
  }
  return {MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8",
          "not found: /metrics, /health, /status, /status.json, /events\n"};
}

MHD_Result Handle(void* context, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*uploadData*/, size_t* uploadSize,
                  void** /*requestState*/) {
  MetricsEndpoint& endpoint = *static_cast<MetricsEndpoint*>(context);
  // The handler is called as soon as the head is parsed and again for each piece of body, and
  // every call reports the head complete.
  endpoint.Heads().HeadComplete(connection);
  // A request body (none is expected) is taken and dropped; the answer follows once it is in.
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  if (strcmp(url, "/events") == 0 &&
      (strcmp(method, MHD_HTTP_METHOD_GET) == 0 || strcmp(method, MHD_HTTP_METHOD_HEAD) == 0)) {
    return endpoint.Taps().Answer(connection);
  }
  Answer answer = Route(endpoint, connection, method, url);
  // The body must be copied because it lives in `answer`, which ends when Handle returns.
  MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) {
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  // The queued response holds its own reference, so this one is released at once.
  MHD_destroy_response(response);
  return queued;
}

void Completed(void* context, MHD_Connection* connection, void** /*requestState*/,
               MHD_RequestTerminationCode /*code*/) {
  // The context here is the RequestHeads registered with MHD_OPTION_NOTIFY_COMPLETED in Serve, not
  // the endpoint.
  static_cast<RequestHeads*>(context)->RequestDone(connection);
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(Core& core, int listener)
    : m_core(core),
      m_taps(std::make_unique<TapStreams>(core.Taps())),
      m_heads(std::make_unique<RequestHeads>(ConnectionLimit())),
      m_listener(listener) {}

MetricsEndpoint::~MetricsEndpoint() {
  Close();
}

CoreMetrics MetricsEndpoint::ReadMetrics() {
  CoreMetrics metrics = m_core.ReadMetrics();
  metrics.closedLateHeads = m_heads->LateHeads();
  metrics.closedForRoom = m_heads->MadeRoom();
  return metrics;
}

unsigned MetricsEndpoint::ConnectionLimit() {
  // Half the descriptors the process may open, at most: the plug-ins need theirs.
  rlimit limit{};
  // With a descriptor limit of 256 this gives 128; with 1024 or an unlimited one it gives
  // kConnections (512).
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur / 2 < kConnections) {
    return static_cast<unsigned>(limit.rlim_cur / 2);
  }
  return kConnections;
}

bool MetricsEndpoint::Serve() {
  // One thread polls every connection (epoll): slow or idle clients cost a descriptor each,
  // never a thread.
  const unsigned connections = ConnectionLimit();
  // MHD_ALLOW_SUSPEND_RESUME lets the /events streams suspend their connections, and the
  // per-client limit is capped at the total connection limit.
  m_daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME, 0,
      nullptr, nullptr, &Handle, this, MHD_OPTION_LISTEN_SOCKET, m_listener,
      MHD_OPTION_CONNECTION_LIMIT, connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      std::min(kConnectionsPerClient, connections), MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(16 * 1024),
      MHD_OPTION_NOTIFY_CONNECTION, &RequestHeads::Notify, m_heads.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &Completed, m_heads.get(), MHD_OPTION_END);
  if (m_daemon == nullptr) {
    wxLogError("metrics endpoint on %s could not be started", ListenerAddress(m_listener));
    return false;
  }
  // The taps and heads start only once the daemon runs, so after a failed Serve they stay
  // unstarted and Close skips them.
  m_taps->Start();
  m_heads->Start();
  wxLogMessage("metrics endpoint listening on http://%s/metrics", ListenerAddress(m_listener));
  return true;
}

void MetricsEndpoint::Close() {
  if (m_daemon != nullptr) {
    // The library may not be stopped while a connection is suspended: the streams of /events
    // end first.
    m_taps->Close();
    // The socket is handed back first, so that it is closed here, once, whatever the library
    // does with sockets of its own.
    MHD_quiesce_daemon(m_daemon);
    MHD_stop_daemon(m_daemon);  // ends the connections and joins the thread
    m_daemon = nullptr;
    // The heads close only after the library's thread is joined, so no notify callback can still
    // reach them.
    m_heads->Close();
  }
  // The listener is closed whether or not Serve ran, and set to -1 so that the destructor's Close
  // does not close it again.
  if (m_listener >= 0) {
    close(m_listener);
    m_listener = -1;
  }
}
