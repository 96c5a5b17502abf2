/*
 * Gives each HTTP connection an Open record, stored as its socket context, and keeps the
 * connections whose request head is still incomplete in m_waiting, in the order their wait began.
 * Notify creates and frees the records and, past m_threshold open connections, cuts the
 * longest-waiting one. RequestDone puts a connection back at the end for its next head, and
 * HeadComplete takes it out. The watcher thread that Start launches shuts down heads older than
 * kHeadSeconds until Close sets m_closing and joins it. All shared state is under m_mutex.
 */
#include "app/request_heads.h"

#include <sys/socket.h>

void RequestHeads::Start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Once Close has set m_closing, Start never launches the watcher again, and a second Start while
  // it runs does nothing.
  if (!m_watcher.joinable() && !m_closing) {
    m_watcher = std::thread([this] { Watch(); });
  }
}

void RequestHeads::Close() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closing = true;
  }
  // Waking the watcher ends its timed wait at once, so Close does not wait up to
  // kCheckMilliseconds for the join.
  m_wake.notify_all();
  if (m_watcher.joinable()) {
    m_watcher.join();
  }
}

RequestHeads::Open* RequestHeads::Of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<Open*>(info->socket_context);
}

void RequestHeads::Notify(void* self, MHD_Connection* connection, void** socketContext,
                          MHD_ConnectionNotificationCode code) {
  RequestHeads& heads = *static_cast<RequestHeads*>(self);
  std::lock_guard<std::mutex> lock(heads.m_mutex);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto* open = new Open;
    open->fd = info == nullptr ? -1 : info->connect_fd;
    *socketContext = open;
    ++heads.m_open;
    // The newcomer is counted first, so that it never cuts itself: it is the youngest head.
    heads.Wait(open, Clock::now());
    // With a limit of 64 the threshold is 64 - 64/8 = 56, so the 57th open connection cuts the
    // oldest waiting head. If the newcomer is alone in the list, nothing is cut.
    if (heads.m_open > heads.m_threshold && heads.m_waiting.front() != open) {
      Open* oldest = heads.m_waiting.front();
      heads.Unwait(oldest);
      heads.Cut(oldest);
      ++heads.m_madeRoom;
    }
    return;
  }
  // Any other code is the close; the record leaves the list before it is deleted, so m_waiting
  // never holds a freed pointer.
  auto* open = static_cast<Open*>(*socketContext);
  if (open != nullptr) {
    heads.Unwait(open);
    --heads.m_open;
    delete open;
    *socketContext = nullptr;
  }
}

void RequestHeads::RequestDone(MHD_Connection* connection) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (Open* open = Of(connection)) {
    Unwait(open);
    // Removing and re-adding moves it to the back with a new start time, which keeps m_waiting
    // ordered by headStart.
    Wait(open, Clock::now());
  }
}

void RequestHeads::HeadComplete(MHD_Connection* connection) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (Open* open = Of(connection)) {
    Unwait(open);
  }
}

unsigned long RequestHeads::LateHeads() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lateHeads;
}

unsigned long RequestHeads::MadeRoom() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_madeRoom;
}

void RequestHeads::Wait(Open* open, Clock::time_point now) {
  open->headStart = now;
  open->waiting = true;
  open->place = m_waiting.insert(m_waiting.end(), open);
}

void RequestHeads::Unwait(Open* open) {
  if (open->waiting) {
    m_waiting.erase(open->place);
    open->waiting = false;
  }
}

void RequestHeads::Cut(Open* open) {
  // The library finds the socket ended on its next look and closes the connection; the
  // descriptor stays the library's until then, so it cannot have been reused.
  if (open->fd >= 0) {
    shutdown(open->fd, SHUT_RDWR);
  }
}

void RequestHeads::Watch() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_closing) {
    m_wake.wait_for(lock, std::chrono::milliseconds(kCheckMilliseconds));
    const Clock::time_point late = Clock::now() - std::chrono::seconds(kHeadSeconds);
    // Because Wait always appends with the current time, the front is the oldest head, and the
    // scan stops at the first one not yet late.
    while (!m_waiting.empty() && m_waiting.front()->headStart <= late) {
      Open* open = m_waiting.front();
      Unwait(open);
      Cut(open);
      ++m_lateHeads;
    }
  }
}
