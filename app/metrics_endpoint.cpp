#include "app/metrics_endpoint.h"

#include <microhttpd.h>
#include <string.h>
#include <unistd.h>
#include <wx/log.h>

#include "app/listen_address.h"
#include "core/core.h"

namespace {

struct Answer {
  unsigned status;
  const char* contentType;
  std::string body;
};

Answer Route(Core& core, const char* method, const char* url) {
  if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    return {MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "only GET and HEAD\n"};
  }
  if (strcmp(url, "/metrics") == 0) {
    return {MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8",
            PrometheusText(core.ReadMetrics())};
  }
  if (strcmp(url, "/health") == 0) {
    switch (core.CurrentPhase()) {
      case Core::Phase::kRunning:
        return {MHD_HTTP_OK, "text/plain; charset=utf-8", "running\n"};
      case Core::Phase::kStarting:
        return {MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8", "starting\n"};
      case Core::Phase::kStopping:
      case Core::Phase::kStopped:
        return {MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8", "stopping\n"};
    }
  }
  if (strcmp(url, "/status") == 0) {
    std::string document = core.StatusDocument();
    if (document.empty()) {
      return {MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8", "starting\n"};
    }
    return {MHD_HTTP_OK, "application/xml", document + "\n"};
  }
  return {MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8",
          "not found: /metrics, /health, /status\n"};
}

MHD_Result Handle(void* context, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*uploadData*/, size_t* uploadSize,
                  void** /*requestState*/) {
  // A request body (none is expected) is taken and dropped; the answer follows once it is in.
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  Answer answer = Route(*static_cast<Core*>(context), method, url);
  MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) {
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(Core& core, int listener) : m_core(core), m_listener(listener) {}

MetricsEndpoint::~MetricsEndpoint() {
  Close();
}

bool MetricsEndpoint::Serve() {
  // One thread polls every connection (epoll): slow or idle clients cost a descriptor each,
  // never a thread.
  m_daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC, 0, nullptr, nullptr, &Handle,
      &m_core, MHD_OPTION_LISTEN_SOCKET, m_listener, MHD_OPTION_CONNECTION_LIMIT, kConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(16 * 1024), MHD_OPTION_END);
  if (m_daemon == nullptr) {
    wxLogError("metrics endpoint on %s could not be started", ListenerAddress(m_listener));
    return false;
  }
  wxLogMessage("metrics endpoint listening on http://%s/metrics", ListenerAddress(m_listener));
  return true;
}

void MetricsEndpoint::Close() {
  if (m_daemon != nullptr) {
    // The socket is handed back first, so that it is closed here, once, whatever the library
    // does with sockets of its own.
    MHD_quiesce_daemon(m_daemon);
    MHD_stop_daemon(m_daemon);  // ends the connections and joins the thread
    m_daemon = nullptr;
  }
  if (m_listener >= 0) {
    close(m_listener);
    m_listener = -1;
  }
}
