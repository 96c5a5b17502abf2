// The deadline of a request head on the operator endpoint, and room kept for new connections.
//
// The HTTP library's idle time-out is reset by every byte, so a client that sends one header byte
// every few seconds would hold its connection for ever, and a few hundred of them (every local
// user has all of 127/8) would hold every connection the endpoint allows. Two rules bound that:
//   - a request head (request line and headers) must be complete kHeadSeconds after the
//     connection was accepted, or after the previous answer on it was sent; otherwise the
//     connection is shut down;
//   - once the open connections reach the limit less kReservedShare of it, each new connection
//     shuts down the one whose head has waited longest. A client that sends its request at once
//     (a probe, a scrape) is never that one for long, so it is served while a flood goes on.
// Connections whose head is complete (an answer being written, an event stream) are never cut
// here; the library's own time-outs apply to them.
//
// A connection is cut with shutdown(2) on its socket, which the library then sees as the client
// leaving and closes itself. The socket is touched only while the connection is known open: the
// library reports a connection closed before it closes the socket, and both sides hold m_mutex.
//
// Threads: the callbacks on the library's thread; Start and Close on the thread that serves and
// closes the endpoint; the deadlines are enforced by a thread of this class's own.
#pragma once

#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

class RequestHeads {
 public:
  static constexpr unsigned kHeadSeconds = 5;
  // Of the connection limit, this share (one in eight) is kept free for new connections.
  static constexpr unsigned kReservedShare = 8;
  // How often the deadlines are looked at.
  static constexpr int kCheckMilliseconds = 200;

  explicit RequestHeads(unsigned connectionLimit)
      : m_threshold(connectionLimit - connectionLimit / kReservedShare) {}
  ~RequestHeads() { Close(); }
  RequestHeads(const RequestHeads&) = delete;
  RequestHeads& operator=(const RequestHeads&) = delete;

  void Start();
  void Close();

  // MHD_OPTION_NOTIFY_CONNECTION, with `this` as its closure.
  static void Notify(void* self, MHD_Connection* connection, void** socketContext,
                     MHD_ConnectionNotificationCode code);
  // MHD_OPTION_NOTIFY_COMPLETED: the answer on `connection` is done; its next head begins.
  void RequestDone(MHD_Connection* connection);
  // From the request handler: the head of the request on `connection` is complete.
  void HeadComplete(MHD_Connection* connection);

  // Connections cut so far because their head was late, and to keep room. Any thread.
  unsigned long LateHeads() const;
  unsigned long MadeRoom() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Open {
    int fd = -1;
    Clock::time_point headStart;
    bool waiting = false;  // in m_waiting: its head is not complete
    std::list<Open*>::iterator place;
  };
  static Open* Of(MHD_Connection* connection);
  void Wait(Open* open, Clock::time_point now);  // REQUIRES m_mutex
  void Unwait(Open* open);                       // REQUIRES m_mutex
  void Cut(Open* open);                          // REQUIRES m_mutex
  void Watch();

  const unsigned m_threshold;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_closing = false;         // guarded by m_mutex
  unsigned m_open = 0;            // guarded by m_mutex
  std::list<Open*> m_waiting;     // guarded by m_mutex; oldest head first
  unsigned long m_lateHeads = 0;  // guarded by m_mutex
  unsigned long m_madeRoom = 0;   // guarded by m_mutex
  std::thread m_watcher;
};
