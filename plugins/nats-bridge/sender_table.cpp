#include "plugins/nats-bridge/sender_table.h"

#include <cstring>

namespace natsbridge {

bool ValidOrigin(const std::string& origin) {
  // `<host>-` then 16 hex digits: the host token may itself hold hyphens, so read from the end.
  if (origin.size() < 18 || origin.size() > kMaxOriginLength || origin[origin.size() - 17] != '-') {
    return false;
  }
  for (size_t i = origin.size() - 16; i < origin.size(); ++i) {
    char c = origin[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  for (size_t i = 0; i + 17 < origin.size(); ++i) {
    char c = origin[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

bool IdAgreesWithOrigin(const char* messageId, const std::string& origin) {
  if (messageId == nullptr || std::strncmp(messageId, origin.c_str(), origin.size()) != 0 ||
      messageId[origin.size()] != ':' || messageId[origin.size() + 1] == '\0') {
    return false;
  }
  for (const char* c = messageId + origin.size() + 1; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      return false;
    }
  }
  return true;
}

SenderTable::SenderTable(size_t maxBytes, Clock::duration holeWait, uint64_t holdDeliveries)
    : m_maxBytes(maxBytes), m_holeWait(holeWait), m_holdDeliveries(holdDeliveries) {}

std::string SenderTable::Key(const Message& message) {
  std::string key;
  key.reserve(message.origin.size() + 1 + message.subject.size());
  key.append(message.origin).append(1, ' ').append(message.subject);
  return key;
}

void SenderTable::Touch(Sender& sender) {
  m_recent.splice(m_recent.begin(), m_recent, sender.recent);
}

SenderTable::Judgement SenderTable::Judge(const Message& message, const char* messageId,
                                          Clock::time_point now) {
  Judgement judgement;
  if (!ValidOrigin(message.origin) || !IdAgreesWithOrigin(messageId, message.origin)) {
    judgement.verdict = Verdict::kRejectOrigin;
    return judgement;
  }
  auto found = m_senders.find(Key(message));
  if (found == m_senders.end()) {
    // A sender not (or no longer) known. Its numbers 1 to n-1 on this subject each took a place
    // in the stream before this one, but for what it repeated out of order.
    if (message.streamSequence != 0 && message.streamSequence <= m_forgottenStream) {
      judgement.verdict = Verdict::kCopy;  // the consumer passed it: a forgotten sender's copy
    } else if (message.streamSequence == 0 ||
               message.sequence - 1 > message.streamSequence - 1 + kReorderRoom) {
      judgement.verdict = Verdict::kRejectSequence;
    } else if (message.sequence > message.streamSequence) {
      // Only publishes repeated out of order can explain it: they come while it waits.
      judgement.verdict =
          message.deliveries < m_holdDeliveries ? Verdict::kHold : Verdict::kRejectSequence;
    }
    return judgement;
  }
  Sender& sender = found->second;
  Touch(sender);
  if (message.sequence <= sender.last) {
    judgement.verdict = Verdict::kCopy;
    return judgement;
  }
  if (message.sequence == sender.last + 1) {
    return judgement;
  }
  // Further ahead than any window of publishes in flight and the stream's places since the floor
  // can explain: no sender's message.
  const uint64_t jump = message.sequence - sender.last;
  const uint64_t placesOn =
      message.streamSequence > sender.lastStream ? message.streamSequence - sender.lastStream : 0;
  if (jump - 1 > placesOn + kReorderRoom) {
    judgement.verdict = Verdict::kRejectSequence;
    return judgement;
  }
  if (!sender.hole || sender.holeAfter != sender.last) {
    sender.hole = true;
    sender.holeAfter = sender.last;
    sender.holeSince = now;
  }
  if (now - sender.holeSince < m_holeWait) {
    judgement.verdict = Verdict::kHold;
    judgement.waiting = true;
    return judgement;
  }
  // The hole is given up: its numbers are missed, when the stream's places since the floor's
  // message cover the jump. When they do not, the message is held on, never taken as the floor
  // and never dropped: it may be the sender's own, behind a hole that comes late (after a
  // broker's restart, a publish repeated after the floor's lands behind it in the stream, and so
  // may a copy the floor was posted from); a forgery stays held until its sender's own numbers
  // reach it and make it a copy.
  if (placesOn == 0 || jump > placesOn) {
    judgement.verdict = Verdict::kHold;
    return judgement;
  }
  judgement.missed = jump - 1;
  return judgement;
}

void SenderTable::MakeRoom(size_t needed) {
  while (!m_recent.empty() && m_bytes.load(std::memory_order_relaxed) + needed > m_maxBytes) {
    const std::string* key = m_recent.back();
    auto found = m_senders.find(*key);
    m_forgottenStream = std::max(m_forgottenStream, found->second.lastStream);
    m_bytes.fetch_sub(Cost(*key), std::memory_order_relaxed);
    m_recent.pop_back();
    m_senders.erase(found);
    m_evicted.fetch_add(1, std::memory_order_relaxed);
  }
}

void SenderTable::Posted(const Message& message) {
  std::string key = Key(message);
  auto found = m_senders.find(key);
  if (found == m_senders.end()) {
    size_t cost = Cost(key);
    MakeRoom(cost);
    found = m_senders.emplace(std::move(key), Sender{}).first;
    m_recent.push_front(&found->first);
    found->second.recent = m_recent.begin();
    m_bytes.fetch_add(cost, std::memory_order_relaxed);
  } else {
    Touch(found->second);
  }
  Sender& sender = found->second;
  sender.last = message.sequence;
  sender.lastStream = message.streamSequence;
  sender.hole = false;
}

void SenderTable::Forget() {
  m_senders.clear();
  m_recent.clear();
  m_forgottenStream = 0;
  m_bytes.store(0, std::memory_order_relaxed);
}

}  // namespace natsbridge
