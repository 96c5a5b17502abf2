#include "plugins/nats-bridge/receiver.h"

#include <thread>
#include <utility>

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
// What a kept message costs beside its payload and key (the client's message with its subject,
// reply subject and headers, the map's node), for the bound.
constexpr size_t kHeldOverhead = 512;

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

void Receiver::OnMessage(natsConnection*, natsSubscription* sub, natsMsg* msg, void* closure) {
  auto* subscription = static_cast<Subscription*>(closure);
  subscription->receiver->Deliver(subscription, sub, msg);
}

HeldMessages::~HeldMessages() {
  for (auto& sender : bySender) {
    for (auto& entry : sender.second) {
      natsMsg_Destroy(entry.second.msg);
    }
  }
}

// Empties `held`: each message handed back, or (its subscription gone: acknowledging through
// it is no longer possible) destroyed unacknowledged, which the broker sends again all the same.
void Receiver::Clear(HeldMessages& held, bool handBack) {
  for (auto& sender : held.bySender) {
    for (auto& entry : sender.second) {
      if (handBack) {
        natsMsg_Nak(entry.second.msg, nullptr);
      }
      natsMsg_Destroy(entry.second.msg);
    }
  }
  m_counters.held.fetch_sub(held.count);
  held.bySender.clear();
  held.count = 0;
  held.bytes = 0;
}

void Receiver::HandBack(Subscription* subscription) {
  std::lock_guard<std::mutex> lock(subscription->held.mutex);
  Clear(subscription->held, subscription->held.from == subscription->sub);
}

void Receiver::Drop(Subscription* subscription) {
  std::lock_guard<std::mutex> lock(subscription->held.mutex);
  Clear(subscription->held, false);
  subscription->held.from = nullptr;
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

void Receiver::Deliver(Subscription* subscription, natsSubscription* sub, natsMsg* msg) {
  CallbackScope scope(m_callbacks);
  bool jetStream = subscription->in.guarantee == Guarantee::kJetStream;
  std::unique_lock<std::mutex> lock;
  if (jetStream) {
    lock = std::unique_lock<std::mutex>(subscription->held.mutex);
    if (subscription->held.from != sub) {
      // Kept from a subscription that delivers here no more: the broker sends them again.
      Clear(subscription->held, false);
      subscription->held.from = sub;
    }
  }
  WireHeader header;
  if (!Admitted(jetStream, msg, &header)) {
    if (jetStream && m_stopping.load()) {
      Clear(subscription->held, true);
    }
    natsMsg_Destroy(msg);
    return;
  }
  if (!jetStream) {
    CoreEventFields fields = header.fields;
    fields.senderId = m_settings.pluginId;
    fields.requestKey = 0;
    (m_post(fields) == TILO_RESULT_DONE ? m_counters.received : m_counters.refused).fetch_add(1);
    natsMsg_Destroy(msg);
    return;
  }
  // Once, and in order per sender; the sender table judges messages with origin headers (see
  // sender_table.h). A message without them is a copy when its stream sequence is at or below
  // the last posted (messages of several origins interleave in the stream, so sequenced ones are
  // not judged by it: a later one of another origin must not make a held one look old).
  SenderTable::Message sent;
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
    sent.streamSequence = meta->Sequence.Stream;
    sent.deliveries = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
  }
  if (GetJetStreamHeaders(msg, &sent.origin, &sent.sequence)) {
    DeliverSequenced(subscription, msg, header, &sent);
    return;
  }
  if (sent.streamSequence != 0 && sent.streamSequence <= subscription->lastStreamSequence) {
    m_counters.duplicates.fetch_add(1);
    natsMsg_Ack(msg, nullptr);
    natsMsg_Destroy(msg);
    return;
  }
  PostJetStream(subscription, msg, header.fields, sent.streamSequence, nullptr);
}

// A message with origin headers: what its sender's hole kept is posted first when it is due
// (a hole given up), then this one is posted, kept or handed back, and after a post whatever
// is kept that is now next in turn follows.
void Receiver::DeliverSequenced(Subscription* subscription, natsMsg* msg, const WireHeader& header,
                                SenderTable::Message* sent) {
  const char* subject = natsMsg_GetSubject(msg);
  sent->subject = subject != nullptr ? subject : "";
  std::string key = sent->origin + ' ' + sent->subject;
  Release(subscription, key);
  if (m_stopping.load()) {
    Clear(subscription->held, true);
    natsMsg_Nak(msg, nullptr);
    natsMsg_Destroy(msg);
    return;
  }
  bool waiting = false;
  switch (Judged(subscription, msg, sent, &waiting)) {
    case Turn::kPost:
      if (PostJetStream(subscription, msg, header.fields, sent->streamSequence, sent)) {
        Release(subscription, key);
      }
      return;
    case Turn::kHold:
      Keep(subscription, key, msg, *sent, header.fields, waiting);
      return;
    case Turn::kDone:
      natsMsg_Destroy(msg);
      return;
  }
}

// Posts a JetStream message and acknowledges it once the core took it; true then. Otherwise it
// was handed back (see PostedInTurn). Destroys `msg`.
bool Receiver::PostJetStream(Subscription* subscription, natsMsg* msg, const CoreEventFields& event,
                             uint64_t streamSequence, const SenderTable::Message* sent) {
  CoreEventFields fields = event;
  fields.senderId = m_settings.pluginId;
  fields.requestKey = 0;
  int32_t code = m_post(fields);
  if (!PostedInTurn(msg, fields, &code)) {
    natsMsg_Destroy(msg);
    return false;
  }
  (code == TILO_RESULT_DONE ? m_counters.received : m_counters.refused).fetch_add(1);
  if (streamSequence != 0) {
    subscription->lastStreamSequence = streamSequence;
  }
  if (sent != nullptr) {
    subscription->senders.Posted(*sent);
  }
  // Acknowledged only once the core took it.
  natsMsg_Ack(msg, nullptr);
  natsMsg_Destroy(msg);
  return true;
}

// Keeps a message that waits for a hole, in its sender's order; one of the same number kept
// before is an earlier delivery of it (the broker sent it again once its acknowledgement wait
// ran out) and gives way to it, destroyed unacknowledged: the broker counts this delivery now,
// and this one is acknowledged when it is posted. Past the bound, or held on past the hole's
// wait, or at the stop, the message is handed back instead.
void Receiver::Keep(Subscription* subscription, const std::string& key, natsMsg* msg,
                    const SenderTable::Message& sent, const CoreEventFields& fields, bool waiting) {
  HeldMessages& held = subscription->held;
  size_t bytes = static_cast<size_t>(natsMsg_GetDataLength(msg)) + key.size() + kHeldOverhead;
  std::map<uint64_t, HeldMessages::Held>* kept = nullptr;
  HeldMessages::Held* earlier = nullptr;
  auto found = held.bySender.find(key);
  if (found != held.bySender.end()) {
    kept = &found->second;
    auto same = kept->find(sent.sequence);
    earlier = same != kept->end() ? &same->second : nullptr;
  }
  size_t count = held.count + (earlier != nullptr ? 0 : 1);
  size_t total = held.bytes + bytes - (earlier != nullptr ? earlier->bytes : 0);
  if (!waiting || m_stopping.load() || count > kMaxHeldMessages || total > kMaxHeldBytes) {
    natsMsg_NakWithDelay(msg, kHoleRetryMs, nullptr);
    natsMsg_Destroy(msg);
    return;
  }
  if (kept == nullptr) {
    kept = &held.bySender[key];
  }
  if (earlier != nullptr) {
    natsMsg_Destroy(earlier->msg);
  } else {
    m_counters.held.fetch_add(1);
  }
  HeldMessages::Held& entry = (*kept)[sent.sequence];
  entry.msg = msg;
  entry.sent = sent;
  entry.fields = fields;
  entry.bytes = bytes;
  held.count = count;
  held.bytes = total;
}

// Posts, in order, what the sender of `key` kept that is now in turn: the next after its floor,
// or past a hole given up. A kept message that is now a copy is acknowledged and dropped; one
// held on past the hole's wait is handed back to come again after a delay.
void Receiver::Release(Subscription* subscription, const std::string& key) {
  HeldMessages& held = subscription->held;
  auto found = held.bySender.find(key);
  if (found == held.bySender.end()) {
    return;
  }
  std::map<uint64_t, HeldMessages::Held>& kept = found->second;
  while (!kept.empty()) {
    HeldMessages::Held first = kept.begin()->second;
    bool waiting = false;
    Turn turn = Judged(subscription, first.msg, &first.sent, &waiting);
    if (turn == Turn::kHold && waiting) {
      break;
    }
    kept.erase(kept.begin());
    held.count -= 1;
    held.bytes -= first.bytes;
    m_counters.held.fetch_sub(1);
    if (turn == Turn::kDone) {
      natsMsg_Destroy(first.msg);
    } else if (turn == Turn::kHold) {
      natsMsg_NakWithDelay(first.msg, kHoleRetryMs, nullptr);
      natsMsg_Destroy(first.msg);
    } else if (!PostJetStream(subscription, first.msg, first.fields, first.sent.streamSequence,
                              &first.sent)) {
      break;  // handed back: the service takes no more posts
    }
  }
  if (kept.empty()) {
    held.bySender.erase(found);
  }
}

// Judges a message with origin headers: kPost, or kHold (`waiting`: its hole is still waited
// for), or kDone when it was handled here (acknowledged) and counted; the caller destroys it.
Receiver::Turn Receiver::Judged(Subscription* subscription, natsMsg* msg,
                                SenderTable::Message* sent, bool* waiting) {
  const char* messageId = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &messageId) != NATS_OK) {
    messageId = nullptr;
  }
  SenderTable::Judgement judgement = subscription->senders.Judge(*sent, messageId, Clock::now());
  switch (judgement.verdict) {
    case SenderTable::Verdict::kPost:
      m_counters.missed.fetch_add(judgement.missed);
      return Turn::kPost;
    case SenderTable::Verdict::kHold:
      *waiting = judgement.waiting;
      return Turn::kHold;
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
  return Turn::kDone;
}

}  // namespace natsbridge
