#include "plugins/nats-bridge/jetstream_publisher.h"

#include <tiloserver/tilo_plugin.h>

#include <algorithm>
#include <charconv>

#include "plugins/nats-bridge/callback_scope.h"
#include "plugins/nats-bridge/jetstream_headers.h"

namespace natsbridge {
namespace {

using std::chrono::milliseconds;

// Retry delay of publishes that were handed back.
constexpr milliseconds kRetryWait{250};

}  // namespace

JetStreamPublisher::JetStreamPublisher(const Settings& settings, LogFunc log, Outbox& outbox,
                                       BridgeCounters& counters, std::atomic<int>& callbacks,
                                       std::string origin)
    : m_settings(settings),
      m_log(std::move(log)),
      m_outbox(outbox),
      m_counters(counters),
      m_callbacks(callbacks),
      m_origin(std::move(origin)) {}

bool JetStreamPublisher::Send(Pending& pending) {
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, pending.frame.subject(), nullptr,
                                reinterpret_cast<const char*>(pending.frame.message()),
                                static_cast<int>(pending.frame.messageSize()));
  if (s == NATS_OK) {
    s = SetJetStreamHeaders(msg, m_origin, pending.subjectSequence);
  }
  // The same ID on every try: the server keeps one copy of a message published twice. Built in
  // a buffer kept for it ("<origin>:" once, then the number), not a new string per message.
  if (m_messageId.empty()) {
    m_messageId = JetStreamMessageId(m_origin, 0);
    m_messageId.pop_back();
  }
  char number[24];
  char* end = std::to_chars(number, number + sizeof number, pending.sequence).ptr;
  m_messageId.resize(m_origin.size() + 1);
  m_messageId.append(number, end);
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MsgId = m_messageId.c_str();
  options.ExpectStream = m_settings.jetStreamStream.c_str();
  options.MaxWait = m_settings.jetStreamAckTimeoutMs;
  if (s == NATS_OK) {
    s = js_PublishMsgAsync(m_js, &msg, &options);
  }
  natsMsg_Destroy(msg);  // nothing when the client took it
  return s == NATS_OK;
}

void JetStreamPublisher::OnPublishAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error,
                                      void* closure) {
  auto* publisher = static_cast<JetStreamPublisher*>(closure);
  CallbackScope scope(publisher->m_callbacks);
  AckResult result{0, ack != nullptr, false, {}};
  if (!GetJetStreamMessageNumber(msg, &result.sequence)) {
    natsMsg_Destroy(msg);
    return;
  }
  if (error != nullptr) {
    result.timedOut = error->Err == NATS_TIMEOUT;
    result.reason = result.timedOut
                        ? std::string("no acknowledgement within ") +
                              std::to_string(publisher->m_settings.jetStreamAckTimeoutMs) + " ms"
                        : natsStatus_GetText(error->Err);
    if (error->ErrText != nullptr && *error->ErrText != '\0') {
      result.reason += std::string(": ") + error->ErrText;
    }
    if (error->ErrCode != 0) {
      result.reason += " (code " + std::to_string(error->ErrCode) + ")";
    }
  }
  natsMsg_Destroy(msg);
  bool wake = !result.ok;  // a failure is handled at once
  {
    std::lock_guard<std::mutex> lock(publisher->m_ackMutex);
    publisher->m_acks.push_back(std::move(result));
    wake = wake || publisher->m_acks.size() == publisher->m_wakeAtAcks;
  }
  if (wake) {
    publisher->m_outbox.Wake();
  }
}

bool JetStreamPublisher::TakeAcks(Clock::time_point now) {
  std::vector<AckResult> acks;
  {
    std::lock_guard<std::mutex> lock(m_ackMutex);
    acks.swap(m_acks);
  }
  bool streamOk = true;
  for (const AckResult& ack : acks) {
    if (m_queue.empty() || m_queue.front().sequence == 0 ||
        ack.sequence < m_queue.front().sequence) {
      continue;  // acknowledged before (a copy), or of an origin renewed since
    }
    size_t index = ack.sequence - m_queue.front().sequence;
    if (index >= m_queue.size()) {
      continue;
    }
    Pending& pending = m_queue[index];
    if (ack.ok) {
      if (pending.state == Pending::kInFlight) {
        --m_inFlight;
      }
      pending.state = Pending::kAcknowledged;
      m_failing = false;
      continue;
    }
    if (pending.state != Pending::kInFlight) {
      continue;  // a report about a try that was already handed back
    }
    m_counters.jetStreamPublishFailed.fetch_add(1);
    if (!m_failing) {
      m_failing = true;
      m_log(TILO_LOG_WARNING, std::string("JetStream publish to ") + pending.frame.subject() +
                                  " not acknowledged: " + ack.reason +
                                  "; it and what follows are published again, in order");
    }
    // Not a time-out: the stream may be gone or changed.
    streamOk = streamOk && ack.timedOut;
    Rewind(now);
  }
  while (!m_queue.empty() && m_queue.front().state == Pending::kAcknowledged) {
    m_outbox.Done(0, m_queue.front().frame.size());
    m_queue.pop_front();
    m_counters.published.fetch_add(1);
    if (m_sent > 0) {
      --m_sent;
    }
  }
  return streamOk;
}

void JetStreamPublisher::Rewind(Clock::time_point now) {
  // What the client still awaits is handed back: its late acknowledgements are ignored, and the
  // copies published again are dropped by the server (same message ID).
  natsMsgList list;
  if (m_js != nullptr && js_PublishAsyncGetPendingList(&list, m_js) == NATS_OK) {
    natsMsgList_Destroy(&list);
  }
  for (size_t i = 0; i < m_sent && i < m_queue.size(); ++i) {
    if (m_queue[i].state == Pending::kInFlight) {
      m_queue[i].state = Pending::kWaiting;
    }
  }
  m_inFlight = 0;
  m_sent = 0;
  m_rewound = true;
  m_retryAt = now + kRetryWait;
}

void JetStreamPublisher::Pump(Clock::time_point now, bool ready, bool lost) {
  if (lost && m_inFlight > 0) {
    Rewind(now);  // what was on the wire may be lost: publish it again, before anything newer
  }
  if (m_rewound && now >= m_retryAt) {
    m_rewound = false;
  }
  const uint64_t window = static_cast<uint64_t>(m_settings.jetStreamMaxInFlight);
  while (ready && !m_rewound && m_sent < m_queue.size() && m_inFlight < window) {
    Pending& pending = m_queue[m_sent];
    if (pending.state == Pending::kAcknowledged) {
      ++m_sent;
      continue;
    }
    if (pending.sequence == 0) {
      pending.sequence = ++m_sequence;
      pending.subjectSequence = ++m_subjectSequences[pending.frame.subject()];
    }
    if (!Send(pending)) {
      Rewind(now);
      break;
    }
    pending.state = Pending::kInFlight;
    ++m_inFlight;
    ++m_sent;
  }
  m_counters.jetStreamPending.store(m_queue.size());
  m_counters.jetStreamUnacknowledged.store(m_inFlight);
}

void JetStreamPublisher::Renew(std::string origin) {
  Rewind(Clock::now());
  // The message numbers go on, so that no late acknowledgement of the lost stream is taken for
  // one of the new.
  m_origin = std::move(origin);
  m_messageId.clear();
  m_subjectSequences.clear();
  for (Pending& pending : m_queue) {
    pending.sequence = 0;
    pending.subjectSequence = 0;
    pending.state = Pending::kWaiting;
  }
}

milliseconds JetStreamPublisher::Wait(Clock::time_point now, milliseconds wait, bool all) {
  if (m_rewound) {
    wait = std::max(milliseconds(1),
                    std::min(wait, std::chrono::duration_cast<milliseconds>(m_retryAt - now)));
  }
  std::lock_guard<std::mutex> lock(m_ackMutex);
  m_wakeAtAcks = static_cast<size_t>(
      all ? std::max<uint64_t>(1, m_inFlight)
          : std::max<uint64_t>(
                1, std::min<uint64_t>(m_inFlight, m_settings.jetStreamMaxInFlight / 4)));
  return m_acks.empty() ? wait : milliseconds(0);
}

}  // namespace natsbridge
