#include "app/tap_stream.h"

#include <stdio.h>
#include <string.h>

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

  bool KeepAliveDue(Clock::time_point now) const {
    return now - Clock::time_point(Clock::duration(lastSent.load(std::memory_order_relaxed))) >=
           std::chrono::seconds(kKeepAliveSeconds);
  }
};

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
      if (stream->suspended &&
          (m_closing || stream->tap->HasEvents() ||
           stream->tap->Dropped() != stream->droppedShown.load() || stream->KeepAliveDue(now))) {
        stream->suspended = false;
        MHD_resume_connection(stream->connection);
      }
    }
  }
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
  std::string problem;
  std::optional<TapFilter> filter = TapFilter::Parse(
      argument("type"), argument("class"), argument("sender"), argument("mask"), &problem);
  if (!filter) {
    return plain(MHD_HTTP_BAD_REQUEST, problem + "\n");
  }
  auto stream = std::make_unique<Stream>();
  stream->owner = this;
  stream->connection = connection;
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
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, kStalledSeconds);
  MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);  // the library frees the stream with its response
  return queued;
}

ssize_t TapStreams::Read(void* context, uint64_t /*position*/, char* buffer, size_t room) {
  Stream& stream = *static_cast<Stream*>(context);
  TapStreams& owner = *stream.owner;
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
      stream.pending = ":\n\n";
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
  stream->owner->m_hub.Detach(stream->tap);
  delete stream;
}
