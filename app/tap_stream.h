// GET /events on the operator endpoint: the events being delivered, as Server-Sent Events, for as
// long as the client stays. Each client has a tap (events/event_tap.h) that the delivery thread
// fills without waiting; the endpoint's thread drains it into the response whenever the client's
// socket takes more. A tap with nothing to send has its connection suspended (taken out of the
// endpoint's poll); a thread of the streams' own looks every kPumpMilliseconds and resumes those
// with events waiting, and every kKeepAliveSeconds those without, for a comment line that keeps
// proxies from closing the stream and finds clients that have gone.
//
// The text is in docs/metrics.md: a comment naming the filter, then per event one "data:" line
// of JSON, and an "event: dropped" whenever the tap lost events since the previous one.
//
// Threads: Answer and the response's callbacks on the endpoint's thread; Start, Close on the
// thread that serves and closes the endpoint. Close gives the streams a moment (at most
// kEndWaitMilliseconds) to end cleanly; a client that reads nothing is then cut off with the
// endpoint.
#pragma once

#include <microhttpd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "events/event_tap.h"

class TapStreams {
 public:
  static constexpr int kPumpMilliseconds = 50;
  static constexpr int kKeepAliveSeconds = 2;
  // A client that takes nothing for this long is closed (it holds a tap meanwhile).
  static constexpr unsigned kStalledSeconds = 30;
  // At the close, how long the streams have to send their end.
  static constexpr int kEndWaitMilliseconds = 1000;

  explicit TapStreams(TapHub& hub) : m_hub(hub) {}
  ~TapStreams() { Close(); }
  TapStreams(const TapStreams&) = delete;
  TapStreams& operator=(const TapStreams&) = delete;

  // Starts the thread that resumes the streams.
  void Start();
  // Ends every stream: each sends what it has and ends, and none is suspended once this returns
  // (the HTTP library may then be stopped). Harmless twice.
  void Close();

  // Queues the answer to GET /events: the stream, 400 for a query it cannot read, 503 when
  // TapHub::kMaxTaps clients are watching or the endpoint is closing.
  MHD_Result Answer(MHD_Connection* connection);

 private:
  struct Stream;
  static ssize_t Read(void* context, uint64_t position, char* buffer, size_t room);
  static void Free(void* context);
  void Pump();

  TapHub& m_hub;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_gone;  // a stream has ended
  bool m_closing = false;          // guarded by m_mutex
  std::set<Stream*> m_streams;     // guarded by m_mutex
  std::thread m_pump;
};

// One event as the stream shows it: a "data:" line of JSON and the blank line that ends it.
std::string TapEventText(const TapRecord& record);
