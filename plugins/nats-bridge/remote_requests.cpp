/*
 * Answers requests that arrive from other hosts and asks requests of them. Take posts a request
 * into the service under a fresh key and registers that key with the loop guard. Collect gathers
 * the service's answers to that key. SendDue, once the key's deadline passes, publishes them as
 * one reply and unregisters the key. All pending requests sit in `m_taken` under `m_mutex`, shared
 * by the delivery and publishing threads. Ask publishes this service's own request and posts the
 * answers of every reply that arrives before the timeout.
 */
#include "plugins/nats-bridge/remote_requests.h"

#include <cstdint>

namespace natsbridge {

using std::chrono::milliseconds;

RemoteRequests::RemoteRequests(const Settings& settings, LoopGuard& loopGuard,
                               BridgeCounters& counters, EncodeFunc encode, PostFunc post,
                               uint32_t firstKey)
    : m_settings(settings),
      m_loopGuard(loopGuard),
      m_counters(counters),
      m_encode(std::move(encode)),
      m_post(std::move(post)),
      m_nextKey(firstKey) {}

void RemoteRequests::Take(const WireHeader& header, const char* reply) {
  uint32_t key = m_nextKey.fetch_add(1);
  // Key 0 is skipped because Collect treats requestKey 0 as no request; the counter reaches 0
  // again only after wrapping.
  if (key == 0) {
    key = m_nextKey.fetch_add(1);
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Taken& taken = m_taken[key];
    taken.reply = reply;
    // The request is answered once `collectMs` has passed, with whatever answers arrived by then.
    taken.deadline = Clock::now() + milliseconds(m_settings.collectMs);
  }
  // No bridge of this service asks it of the hosts again.
  m_loopGuard.AddRequest(key);
  CoreEventFields fields = header.fields;
  fields.senderId = TILO_NO_SENDER;
  fields.requestKey = key;
  m_post(fields);
}

bool RemoteRequests::Collect(const CoreEventFields& event) {
  // Only events from a real sender that carry a request key can be answers.
  if (event.senderId == TILO_NO_SENDER || event.requestKey == 0) {
    return false;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  auto taken = m_taken.find(event.requestKey);
  if (taken == m_taken.end()) {
    return false;
  }
  taken->second.answers.push_back(m_encode(MessageKind::kEvent, event));
  return true;
}

milliseconds RemoteRequests::NextDue(Clock::time_point now, milliseconds wait) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& taken : m_taken) {
    auto left = std::chrono::duration_cast<milliseconds>(taken.second.deadline - now);
    // The wait is clamped to at least 1 ms. With wait 500 and an entry overdue by 3 ms, the
    // minimum is -3 and the result is 1, so the caller wakes at once and SendDue takes it.
    wait = std::max(milliseconds(1), std::min(wait, left));
  }
  return wait;
}

void RemoteRequests::SendDue(natsConnection* connection, Clock::time_point now) {
  std::vector<Taken> due;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_taken.begin(); it != m_taken.end();) {
      // Due entries are taken out under the lock and published after it is released. With no
      // connection they are discarded.
      if (it->second.deadline <= now) {
        due.push_back(std::move(it->second));
        m_loopGuard.RemoveRequest(it->first);
        it = m_taken.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (due.empty() || connection == nullptr) {
    return;
  }
  // The reply is one message: answers that would make it larger than the broker takes are left
  // out (and counted); the others, and the reply itself, still go.
  int64_t maxPayload = natsConnection_GetMaxPayload(connection);
  // If the broker reports no payload limit above the fixed prefix, the room is effectively
  // unbounded.
  size_t room = maxPayload > static_cast<int64_t>(kFixedPrefixSize)
                    ? static_cast<size_t>(maxPayload) - kFixedPrefixSize
                    : SIZE_MAX - kFixedPrefixSize;
  for (Taken& taken : due) {
    std::vector<uint8_t> answers;
    for (const std::vector<uint8_t>& answer : taken.answers) {
      // Comparing against `room - answers.size()` cannot overflow, since the total never exceeds
      // `room`. A later, smaller answer may still fit after a larger one is dropped.
      if (answer.size() > room - answers.size()) {
        m_counters.answersDropped.fetch_add(1);
        continue;
      }
      answers.insert(answers.end(), answer.begin(), answer.end());
    }
    CoreEventFields fields{};
    // A request with no answers, or with all of them dropped, still gets a reply carrying zero
    // answers.
    fields.dataSize = static_cast<uint32_t>(answers.size());
    fields.data = answers.data();
    std::vector<uint8_t> bytes = m_encode(MessageKind::kAnswers, fields);
    if (natsConnection_Publish(connection, taken.reply.c_str(), bytes.data(),
                               static_cast<int>(bytes.size())) != NATS_OK) {
      m_counters.publishFailed.fetch_add(1);
    }
  }
}

// One reply: zero or more answers, each posted with the request's key.
void RemoteRequests::PostAnswers(const uint8_t* reply, size_t size, uint32_t requestKey) {
  WireHeader header;
  if (!DecodeMessage(reply, size, &header) || header.kind != MessageKind::kAnswers) {
    return;
  }
  const auto* next = static_cast<const uint8_t*>(header.fields.data);
  size_t left = header.fields.dataSize;
  WireHeader answer;
  // DecodeNext returns the bytes it consumed. Zero ends the loop, both at the end of the data and
  // at an undecodable rest.
  while (size_t taken = DecodeNext(next, left, &answer)) {
    CoreEventFields posted = answer.fields;
    posted.senderId = m_settings.pluginId;
    posted.requestKey = requestKey;
    (m_post(posted) == TILO_RESULT_DONE ? m_counters.received : m_counters.refused).fetch_add(1);
    next += taken;
    left -= taken;
  }
}

void RemoteRequests::Ask(natsConnection* connection, const void* data, uint32_t dataSize,
                         uint32_t requestKey, const std::atomic<bool>& stopping) {
  natsInbox* inbox = nullptr;
  natsSubscription* sub = nullptr;
  // Each step runs only if the previous one succeeded, so one failure skips the publish and the
  // wait.
  natsStatus s = natsInbox_Create(&inbox);
  if (s == NATS_OK) {
    s = natsConnection_SubscribeSync(&sub, connection, inbox);
  }
  CoreEventFields fields{};
  fields.type = m_settings.requestType;
  fields.eventClass = m_settings.requestClass;
  fields.requestKey = requestKey;
  fields.data = data;
  fields.dataSize = dataSize;
  std::vector<uint8_t> bytes = m_encode(MessageKind::kRequest, fields);
  if (s == NATS_OK) {
    s = natsConnection_PublishRequest(connection, m_settings.requestSubject.c_str(), inbox,
                                      bytes.data(), static_cast<int>(bytes.size()));
  }
  Clock::time_point deadline = Clock::now() + milliseconds(m_settings.requestTimeoutMs);
  // Replies from several hosts are taken one after another until the deadline, the stop, or the
  // first failed or timed-out wait.
  while (s == NATS_OK && !stopping.load()) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    natsMsg* reply = nullptr;
    if (left <= 0 || natsSubscription_NextMsg(&reply, sub, left) != NATS_OK) {
      break;
    }
    PostAnswers(reinterpret_cast<const uint8_t*>(natsMsg_GetData(reply)),
                static_cast<size_t>(natsMsg_GetDataLength(reply)), requestKey);
    natsMsg_Destroy(reply);
  }
  natsSubscription_Destroy(sub);
  natsInbox_Destroy(inbox);
}

}  // namespace natsbridge
