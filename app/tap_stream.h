// GET /events on the operator endpoint: the events being delivered, as Server-Sent Events, for as
// long as the client stays. Each client has a tap (events/event_tap.h) that the delivery thread
// fills without waiting; the endpoint's thread drains it into the response whenever the client's
// socket takes more. A tap with nothing to send has its connection suspended (taken out of the
// endpoint's poll); a thread of the streams' own looks every kPumpMilliseconds and resumes those
// with events waiting, and every kKeepAliveSeconds those without, for a comment line that keeps
// proxies from closing the stream.
//
// The same thread judges each client by what it took, not by what was handed to the kernel: a
// client that reads nothing still has its kernel acknowledge bytes until its receive buffer is
// full, which a quiet stream takes hours to fill. The peer's advertised window (TCP_INFO) tells
// how much of what it acknowledged the client has left unread; a stream makes progress when that
// shrinks, or when more is acknowledged without it growing, or when nothing is left unread or
// unsent. A stream without progress for the stall limit (kStalledSeconds) is ended, whatever the
// event rate. The keep-alive comment is kKeepAliveBytes long, so that a client that stopped
// reading shows it within seconds even on a quiet service. A client that leaves frees its tap at
// once: the thread looks for closed sockets every round, and a client turned away for want of a
// tap first has the taps of clients that left taken back.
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

#include <chrono>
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
  static constexpr size_t kKeepAliveBytes = 2048;
  // A client that takes nothing for this long is closed (it holds a tap meanwhile). The
  // environment variable TILOSERVER_TAP_STALL_SECONDS (1 to 3600) sets another limit.
  static constexpr unsigned kStalledSeconds = 30;
  // At the close, how long the streams have to send their end.
  static constexpr int kEndWaitMilliseconds = 1000;

  explicit TapStreams(TapHub& hub);
  ~TapStreams() { Close(); }
  TapStreams(const TapStreams&) = delete;
  TapStreams& operator=(const TapStreams&) = delete;

  // Starts the thread that resumes the streams.
  void Start();
  // Ends every stream: each sends what it has and ends, and none is suspended once this returns
  // (the HTTP library may then be stopped). Harmless twice.
  void Close();

  // Queues the answer to GET /events: the stream, 400 for a query it cannot read or a parameter
  // it does not know, 503 when TapHub::kMaxTaps clients are watching or the endpoint is closing.
  MHD_Result Answer(MHD_Connection* connection);

 private:
  struct Stream;
  static ssize_t Read(void* context, uint64_t position, char* buffer, size_t room);
  static void Free(void* context);
  void Pump();
  // The pump's look at one stream's socket: true when its client left or stalled.
  bool Judge(Stream& stream, std::chrono::steady_clock::time_point now);
  // Takes back the taps of clients that left; true when one was.
  bool ReclaimLeft();

  TapHub& m_hub;
  const std::chrono::seconds m_stallLimit;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_gone;  // a stream has ended
  bool m_closing = false;          // guarded by m_mutex
  std::set<Stream*> m_streams;     // guarded by m_mutex
  std::thread m_pump;
};

// One event as the stream shows it: a "data:" line of JSON and the blank line that ends it.
std::string TapEventText(const TapRecord& record);
