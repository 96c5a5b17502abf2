#include "app/tap_stream.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (size_t index = 0; index < size; ++index) {
    text += kDigits[bytes[index] >> 4];
    text += kDigits[bytes[index] & 0xF];
  }
  return text;
}

std::chrono::seconds StallLimit() {
  const char* text = getenv("TILOSERVER_TAP_STALL_SECONDS");
  char* end = nullptr;
  long seconds = text == nullptr ? 0 : strtol(text, &end, 10);
  if (text == nullptr || end == text || *end != '\0' || seconds < 1 || seconds > 3600) {
    return std::chrono::seconds(TapStreams::kStalledSeconds);
  }
  return std::chrono::seconds(seconds);
}

// A connection's socket as the kernel sees it: what the client acknowledged and how much room
// its receive buffer still offers, and what is still ours to send.
struct SocketReading {
  bool ok = false;
  uint64_t acked = 0;   // bytes the client's kernel acknowledged, since the connection began
  uint32_t window = 0;  // the client's advertised receive window
  bool windowKnown = false;
  int unsent = 0;  // bytes in our send queue: not sent, or not acknowledged
};

SocketReading ReadSocket(int fd) {
  SocketReading reading;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      ioctl(fd, SIOCOUTQ, &reading.unsent) != 0) {
    return reading;
  }
  reading.ok = true;
  if (size >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    reading.acked = info.tcpi_bytes_acked;
  }
  if (size >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) {
    reading.window = info.tcpi_snd_wnd;
    reading.windowKnown = true;
  }
  return reading;
}

// The client closed its end, or the connection failed: looked at now, without waiting.
bool ClientLeft(int fd) {
  pollfd ready{fd, POLLRDHUP, 0};
  return fd >= 0 && poll(&ready, 1, 0) == 1 &&
         (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

std::string TapEventText(const TapRecord& record) {
  char fields[160];
  snprintf(fields, sizeof fields,
           "data: {\"sender\": \"0x%08x\", \"type\": \"0x%08x\", \"class\": \"0x%08x\", "
           "\"key\": %u, \"size\": %u, ",
           record.senderId, record.type, record.eventClass, record.requestKey, record.dataSize);
  // The body without its trailing zero bytes (most events use little of it, or none).
  size_t body = sizeof record.body;
  while (body > 0 && record.body[body - 1] == 0) {
    --body;
  }
  return std::string(fields) + "\"data\": \"" +
         Hex(record.head, std::min<size_t>(record.dataSize, TapRecord::kHeadBytes)) +
         "\", \"body\": \"" + Hex(record.body, body) + "\"}\n\n";
}

struct TapStreams::Stream {
  TapStreams* owner = nullptr;
  MHD_Connection* connection = nullptr;
  EventTap* tap = nullptr;
  std::string pending;  // text taken from the tap and not yet handed to the library
  // Written on the endpoint's thread, read by the pump too.
  std::atomic<uint64_t> droppedShown{0};
  std::atomic<Clock::rep> lastSent{Clock::now().time_since_epoch().count()};
  bool suspended = false;  // guarded by the owner's m_mutex
  std::vector<TapRecord> records;
  int fd = -1;  // the connection's socket, the library's: only looked at here
  // Set by the pump when the client left or stalled: the stream ends at its next Read.
  std::atomic<bool> ended{false};
  // The pump's judgement of the client's progress; guarded by the owner's m_mutex.
  Clock::time_point lastProgress = Clock::now();
  uint32_t widestWindow = 0;
  uint64_t unread = 0;
  uint64_t acked = 0;

  bool KeepAliveDue(Clock::time_point now) const {
    return now - Clock::time_point(Clock::duration(lastSent.load(std::memory_order_relaxed))) >=
           std::chrono::seconds(kKeepAliveSeconds);
  }
};

TapStreams::TapStreams(TapHub& hub) : m_hub(hub), m_stallLimit(StallLimit()) {}

void TapStreams::Start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_pump.joinable() && !m_closing) {
    m_pump = std::thread([this] { Pump(); });
  }
}

void TapStreams::Close() {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closing = true;
    for (Stream* stream : m_streams) {
      if (stream->suspended) {
        stream->suspended = false;
        MHD_resume_connection(stream->connection);
      }
    }
    // Each stream sends what it holds and its end, so that its client sees a whole response;
    // a client that reads nothing is not waited for longer than this.
    m_gone.wait_for(lock, std::chrono::milliseconds(kEndWaitMilliseconds),
                    [this] { return m_streams.empty(); });
  }
  m_wake.notify_all();
  if (m_pump.joinable()) {
    m_pump.join();
  }
}

void TapStreams::Pump() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_closing) {
    m_wake.wait_for(lock, std::chrono::milliseconds(kPumpMilliseconds));
    Clock::time_point now = Clock::now();
    for (Stream* stream : m_streams) {
      if (!stream->ended.load() && Judge(*stream, now)) {
        stream->ended.store(true);
      }
      if (stream->suspended &&
          (m_closing || stream->ended.load() || stream->tap->HasEvents() ||
           stream->tap->Dropped() != stream->droppedShown.load() || stream->KeepAliveDue(now))) {
        stream->suspended = false;
        MHD_resume_connection(stream->connection);
      }
    }
  }
}

bool TapStreams::Judge(Stream& stream, Clock::time_point now) {
  if (ClientLeft(stream.fd)) {
    return true;
  }
  SocketReading reading = ReadSocket(stream.fd);
  if (!reading.ok) {
    return false;
  }
  // What the client acknowledged but has not read yet is what its window lost since it was
  // widest (an empty buffer offers the whole window).
  stream.widestWindow = std::max(stream.widestWindow, reading.window);
  const uint64_t unread = reading.windowKnown ? stream.widestWindow - reading.window : 0;
  const bool progress = (unread == 0 && reading.unsent == 0) || unread < stream.unread ||
                        (reading.acked > stream.acked && unread <= stream.unread);
  stream.unread = unread;
  stream.acked = reading.acked;
  if (progress) {
    stream.lastProgress = now;
  }
  return now - stream.lastProgress >= m_stallLimit;
}

bool TapStreams::ReclaimLeft() {
  // On the endpoint's thread, which alone reads the taps and frees the streams.
  std::vector<EventTap*> freed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Stream* stream : m_streams) {
      if (stream->tap != nullptr && ClientLeft(stream->fd)) {
        freed.push_back(stream->tap);
        stream->tap = nullptr;
        stream->ended.store(true);
        if (stream->suspended) {
          stream->suspended = false;
          MHD_resume_connection(stream->connection);
        }
      }
    }
  }
  for (EventTap* tap : freed) {
    m_hub.Detach(tap);
  }
  return !freed.empty();
}

MHD_Result TapStreams::Answer(MHD_Connection* connection) {
  auto plain = [connection](unsigned status, const std::string& text) {
    MHD_Response* response = MHD_create_response_from_buffer(
        text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
      return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
  };
  auto argument = [connection](const char* name) {
    return MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
  };
  std::string unknown;
  MHD_get_connection_values(
      connection, MHD_GET_ARGUMENT_KIND,
      [](void* context, MHD_ValueKind, const char* key, const char*) {
        static const char* const kKnown[] = {"type", "class", "sender", "mask"};
        for (const char* known : kKnown) {
          if (strcmp(key, known) == 0) {
            return MHD_YES;
          }
        }
        std::string& names = *static_cast<std::string*>(context);
        names += (names.empty() ? "" : ", ") + std::string(key);
        return MHD_YES;
      },
      &unknown);
  if (!unknown.empty()) {
    return plain(MHD_HTTP_BAD_REQUEST, "unknown parameter: " + unknown +
                                           " (the filter takes type, class, sender and mask)\n");
  }
  std::string problem;
  std::optional<TapFilter> filter = TapFilter::Parse(
      argument("type"), argument("class"), argument("sender"), argument("mask"), &problem);
  if (!filter) {
    return plain(MHD_HTTP_BAD_REQUEST, problem + "\n");
  }
  auto stream = std::make_unique<Stream>();
  stream->owner = this;
  stream->connection = connection;
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    stream->fd = info->connect_fd;
  }
  if (m_hub.Attached() >= TapHub::kMaxTaps) {
    ReclaimLeft();
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    stream->tap = m_closing ? nullptr : m_hub.Attach(*filter);
    if (stream->tap == nullptr) {
      return plain(MHD_HTTP_SERVICE_UNAVAILABLE,
                   m_closing ? std::string("stopping\n")
                             : "too many clients watching the events (at most " +
                                   std::to_string(TapHub::kMaxTaps) + ")\n");
    }
    m_streams.insert(stream.get());
  }
  std::string heading = ": tiloserver events";
  for (const char* name : {"type", "class", "sender", "mask"}) {
    if (const char* value = argument(name)) {
      heading += std::string(" ") + name + "=" + value;
    }
  }
  stream->pending = heading + "\n\n";
  Stream* raw = stream.release();
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &Read, raw, &Free);
  if (response == nullptr) {
    Free(raw);
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                            static_cast<unsigned>(m_stallLimit.count()));
  MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);  // the library frees the stream with its response
  return queued;
}

ssize_t TapStreams::Read(void* context, uint64_t /*position*/, char* buffer, size_t room) {
  Stream& stream = *static_cast<Stream*>(context);
  TapStreams& owner = *stream.owner;
  if (stream.ended.load() || stream.tap == nullptr) {
    return MHD_CONTENT_READER_END_WITH_ERROR;  // the client left or took nothing
  }
  if (stream.pending.empty()) {
    uint64_t dropped = stream.tap->Dropped();
    uint64_t shown = stream.droppedShown.load();
    if (dropped != shown) {
      stream.pending += "event: dropped\ndata: {\"dropped\": " + std::to_string(dropped - shown) +
                        ", \"total\": " + std::to_string(dropped) + "}\n\n";
      stream.droppedShown.store(dropped);
    }
    stream.records.clear();
    stream.tap->Take(&stream.records, 64);
    for (const TapRecord& record : stream.records) {
      stream.pending += TapEventText(record);
    }
  }
  if (stream.pending.empty()) {
    std::lock_guard<std::mutex> lock(owner.m_mutex);
    if (owner.m_closing) {
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    if (stream.KeepAliveDue(Clock::now())) {
      stream.pending = ":" + std::string(kKeepAliveBytes - 3, ' ') + "\n\n";
    } else {
      stream.suspended = true;
      MHD_suspend_connection(stream.connection);
      return 0;
    }
  }
  size_t size = std::min(room, stream.pending.size());
  memcpy(buffer, stream.pending.data(), size);
  stream.pending.erase(0, size);
  stream.lastSent.store(Clock::now().time_since_epoch().count());
  return static_cast<ssize_t>(size);
}

void TapStreams::Free(void* context) {
  Stream* stream = static_cast<Stream*>(context);
  {
    std::lock_guard<std::mutex> lock(stream->owner->m_mutex);
    stream->owner->m_streams.erase(stream);
  }
  stream->owner->m_gone.notify_all();
  if (stream->tap != nullptr) {
    stream->owner->m_hub.Detach(stream->tap);
  }
  delete stream;
}
