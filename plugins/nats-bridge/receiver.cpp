#include "plugins/nats-bridge/receiver.h"

#include <thread>

#include "plugins/nats-bridge/callback_scope.h"
#include "plugins/nats-bridge/jetstream_headers.h"

namespace natsbridge {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A message past a hole in its sender's sequence is handed back to be sent again after this
// delay, until the hole is filled: the broker sends what it delivered and never saw acknowledged
// (to a connection lost with it, say) only after the acknowledgement wait, behind newer ones.
constexpr int64_t kHoleRetryMs = 250;
// How long a hole is waited for before the events past it are posted and the hole counted as
// missed (its events will not come: the stream dropped them, say): two acknowledgement waits.
constexpr auto kHoleWait =
    std::chrono::nanoseconds(2 * JetStreamLink::kAckWaitNs) + std::chrono::seconds(5);
// How long a post the core refused for want of room is tried again before the next try.
constexpr milliseconds kPostRetryWait{20};

}  // namespace

Subscription::Subscription(size_t senderStateBytes)
    : senders(senderStateBytes, kHoleWait,
              static_cast<uint64_t>(kHoleWait / milliseconds(kHoleRetryMs))) {}

Receiver::Receiver(const Settings& settings, uint64_t origin, BridgeCounters& counters,
                   const std::atomic<bool>& stopping, std::atomic<int>& callbacks, PostFunc post)
    : m_settings(settings),
      m_origin(origin),
      m_counters(counters),
      m_stopping(stopping),
      m_callbacks(callbacks),
      m_post(std::move(post)) {}

void Receiver::OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* subscription = static_cast<Subscription*>(closure);
  subscription->receiver->Deliver(subscription, msg);
}

// Whether a message is an event to judge further; otherwise it was handled here (handed back
// at a stop, acknowledged when it never can be one) and counted. The caller destroys it.
bool Receiver::Admitted(bool jetStream, natsMsg* msg, WireHeader* header) {
  if (m_stopping.load()) {
    if (jetStream) {
      natsMsg_Nak(msg, nullptr);  // the next run gets it, before anything newer
    }
    return false;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
  int size = natsMsg_GetDataLength(msg);
  WireFault fault = WireFault::kNone;
  if (!DecodeMessage(data, static_cast<size_t>(size), header, &fault) ||
      header->kind != MessageKind::kEvent) {
    m_counters.malformed.fetch_add(1);
    m_counters.malformedBy[static_cast<int>(fault)].fetch_add(1);
    if (jetStream) {
      natsMsg_Ack(msg, nullptr);  // it will never be an event
    }
    return false;
  }
  if (header->origin == m_origin) {
    if (jetStream) {
      natsMsg_Ack(msg, nullptr);
    } else {
      m_counters.foreignSameOrigin.fetch_add(1);
    }
    return false;
  }
  return true;
}

// JetStream: a post the core refused for want of room is tried again, so that nothing behind it
// overtakes it. One refused because the service takes no more posts (its stop began, and this
// bridge's Close has not come yet) is handed back, never acknowledged: acknowledged, it would be
// lost, and handed back the next run gets it first. False when the message was handed back.
bool Receiver::PostedInTurn(natsMsg* msg, const CoreEventFields& fields, int32_t* code) {
  while (*code == TILO_RESULT_NO_MEMORY || *code == TILO_RESULT_THROTTLED) {
    std::this_thread::sleep_for(kPostRetryWait);
    if (m_stopping.load()) {
      natsMsg_Nak(msg, nullptr);
      return false;
    }
    *code = m_post(fields);
  }
  if (*code == TILO_RESULT_REFUSED) {
    m_counters.refused.fetch_add(1);
    // After a delay: until the Close, the broker would send it straight back.
    natsMsg_NakWithDelay(msg, kHoleRetryMs, nullptr);
    return false;
  }
  return true;
}

void Receiver::Deliver(Subscription* subscription, natsMsg* msg) {
  CallbackScope scope(m_callbacks);
  bool jetStream = subscription->in.guarantee == Guarantee::kJetStream;
  WireHeader header;
  if (!Admitted(jetStream, msg, &header)) {
    natsMsg_Destroy(msg);
    return;
  }
  // JetStream: once, and in order per sender; the sender table judges messages with origin
  // headers (see sender_table.h). A message without them is a copy when its stream sequence is
  // at or below the last posted (messages of several origins interleave in the stream, so
  // sequenced ones are not judged by it: a later one of another origin must not make a held one
  // look old).
  uint64_t streamSequence = 0;
  SenderTable::Message sent;
  bool sequenced = false;
  if (jetStream) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
      streamSequence = meta->Sequence.Stream;
      sent.deliveries = meta->NumDelivered;
      jsMsgMetaData_Destroy(meta);
    }
    sequenced = GetJetStreamHeaders(msg, &sent.origin, &sent.sequence);
    if (!sequenced ? streamSequence != 0 && streamSequence <= subscription->lastStreamSequence
                   : !Judged(subscription, msg, streamSequence, &sent)) {
      if (!sequenced) {
        m_counters.duplicates.fetch_add(1);
        natsMsg_Ack(msg, nullptr);
      }
      natsMsg_Destroy(msg);
      return;
    }
  }
  CoreEventFields fields = header.fields;
  fields.senderId = m_settings.pluginId;
  fields.requestKey = 0;
  int32_t code = m_post(fields);
  if (jetStream && !PostedInTurn(msg, fields, &code)) {
    natsMsg_Destroy(msg);
    return;
  }
  (code == TILO_RESULT_DONE ? m_counters.received : m_counters.refused).fetch_add(1);
  if (jetStream) {
    if (streamSequence != 0) {
      subscription->lastStreamSequence = streamSequence;
    }
    if (sequenced) {
      subscription->senders.Posted(sent);
    }
    // Acknowledged only once the core took it.
    natsMsg_Ack(msg, nullptr);
  }
  natsMsg_Destroy(msg);
}

// Judges a message with origin headers; true when it is to be posted. Otherwise it was handled
// here (acknowledged, or handed back to wait for a hole) and counted; the caller destroys it.
bool Receiver::Judged(Subscription* subscription, natsMsg* msg, uint64_t streamSequence,
                      SenderTable::Message* sent) {
  const char* subject = natsMsg_GetSubject(msg);
  sent->subject = subject != nullptr ? subject : "";
  sent->streamSequence = streamSequence;
  const char* messageId = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &messageId) != NATS_OK) {
    messageId = nullptr;
  }
  SenderTable::Judgement judgement = subscription->senders.Judge(*sent, messageId, Clock::now());
  switch (judgement.verdict) {
    case SenderTable::Verdict::kPost:
      m_counters.missed.fetch_add(judgement.missed);
      return true;
    case SenderTable::Verdict::kHold:
      natsMsg_NakWithDelay(msg, kHoleRetryMs, nullptr);
      return false;
    case SenderTable::Verdict::kCopy:
      m_counters.duplicates.fetch_add(1);
      break;
    case SenderTable::Verdict::kRejectOrigin:
      m_counters.rejectedOrigin.fetch_add(1);
      break;
    case SenderTable::Verdict::kRejectSequence:
      m_counters.rejectedSequence.fetch_add(1);
      break;
  }
  natsMsg_Ack(msg, nullptr);
  return false;
}

}  // namespace natsbridge
