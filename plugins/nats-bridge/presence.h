// Presence on a host token: every running bridge says once a second, on `_tilo.host.<host>`,
// that it is there, with its run's origin (`<host>-<16 hex digits>`); one that hears another run
// there shares its host token with another running bridge (two services on one machine, say).
//
// Anyone who can publish on the subject can say anything there, so only an announcement of the
// bridge's own form for this host token counts as another run; anything else is dropped and
// counted. (One well-formed announcement of another run still counts: that is what the broker's
// permissions on `_tilo.host.>` are for.)
//
// Threads: Hear from the client's delivery thread; Due, Shared and malformed() from the
// publishing thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace natsbridge {

class Presence {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{1000};

  // `host`: the host token; `own`: this run's announcement (its origin).
  Presence(const std::string& host, std::string own);
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  enum class Heard { kOwn, kOther, kMalformed };
  // What an announcement on this host token's subject is. Pure.
  Heard Judge(const void* data, size_t size) const;
  // Notes an announcement heard at `now`.
  void Hear(const void* data, size_t size, Clock::time_point now);

  const std::string& subject() const { return m_subject; }
  const std::string& own() const { return m_own; }
  // Whether this run should announce itself now; if so, the next one is due an interval later.
  bool Due(Clock::time_point now);
  // Whether another run was heard within the last three intervals (and `slack`).
  bool Shared(Clock::time_point now, Clock::duration slack) const;
  uint64_t malformed() const { return m_malformed.load(std::memory_order_relaxed); }

 private:
  const std::string m_host;
  const std::string m_subject;
  const std::string m_own;
  std::atomic<int64_t> m_otherHeardNs{INT64_MIN};  // steady clock: when another was last heard
  std::atomic<uint64_t> m_malformed{0};
  Clock::time_point m_next;  // publishing thread: the next announcement
};

}  // namespace natsbridge
