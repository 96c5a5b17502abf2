/*
 * Classifies announcements heard on this host token's subject, remembers when another run was last
 * heard, and paces this run's own announcements. Hear runs Judge and updates the two atomics from
 * the delivery thread, while Due and Shared read them on the publishing thread.
 */
#include "plugins/nats-bridge/presence.h"

#include <cstring>

#include "plugins/nats-bridge/sender_table.h"

namespace natsbridge {

Presence::Presence(const std::string& host, std::string own)
    : m_host(host), m_subject("_tilo.host." + host), m_own(std::move(own)) {}

Presence::Heard Presence::Judge(const void* data, size_t size) const {
  // A null `data` yields an empty string whatever `size` says, which then counts as malformed.
  std::string heard(static_cast<const char*>(data), data != nullptr ? size : 0);
  // The connection never echoes this bridge's own messages; a copy of its own is ignored all
  // the same.
  if (heard == m_own) {
    return Heard::kOwn;
  }
  // Another run's origin is this host token, then 17 more characters (the separator and 16 hex
  // digits), so the length and prefix checks reject origins of other host tokens.
  bool wellFormed = ValidOrigin(heard) && heard.size() == m_host.size() + 17 &&
                    heard.compare(0, m_host.size(), m_host) == 0;
  return wellFormed ? Heard::kOther : Heard::kMalformed;
}

void Presence::Hear(const void* data, size_t size, Clock::time_point now) {
  switch (Judge(data, size)) {
    case Heard::kOwn:
      break;
    case Heard::kOther:
      m_otherHeardNs.store(now.time_since_epoch().count());
      break;
    case Heard::kMalformed:
      m_malformed.fetch_add(1, std::memory_order_relaxed);
      break;
  }
}

bool Presence::Due(Clock::time_point now) {
  if (now < m_next) {
    return false;
  }
  // The next announcement is scheduled from `now`, not from the previous `m_next`, so a late call
  // gives one announcement rather than a burst of catch-up ones.
  m_next = now + kInterval;
  return true;
}

bool Presence::Shared(Clock::time_point now, Clock::duration slack) const {
  int64_t heard = m_otherHeardNs.load();
  // INT64_MIN means no other run was ever heard. With slack 0, a run heard 2.9 s ago is shared and
  // one heard 3 s ago is not.
  return heard != INT64_MIN &&
         now - Clock::time_point(Clock::duration(heard)) < kInterval * 3 + slack;
}

}  // namespace natsbridge
