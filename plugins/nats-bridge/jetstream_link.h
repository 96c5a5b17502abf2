// The bridge's JetStream link: the stream this host publishes into, made or brought to the
// settings, and the durable consumers of its JetStream subscriptions, made, checked and bound.
//
// A durable consumer belongs to the host, not to a run: it is made here (a consumer the client
// makes on subscribing is one it deletes on unsubscribing), never deleted at a stop, and made
// anew only when its subject no longer matches the settings, or when an earlier run left
// messages unacknowledged (so that they come first, in order, not after the acknowledgement
// wait behind newer ones). One that another subscriber is bound to is not shared.
//
// Threads: the publishing thread only (the consumer's messages go to the handler given at the
// bind, on the client's threads).
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <functional>
#include <string>

#include "plugins/nats-bridge/settings.h"

namespace natsbridge {

// Writes one log line at a TILO_LOG_* level; any thread.
using LogFunc = std::function<void(int level, const std::string& line)>;

// A durable consumer of one JetStream subscription (`in`): what the link keeps of it.
struct Consumer {
  InSubject in;
  natsSubscription* sub = nullptr;  // bound; null until then (or once it was found gone)
  std::string lastError;            // the last set-up failure logged, so a retry logs it once
  bool inUse = false;               // another subscriber is bound to it
  std::string stream;               // the stream it reads, once bound
  int64_t streamCreated = 0;        // when that stream was made (nanoseconds since 1970)
};

class JetStreamLink {
 public:
  // A durable consumer's bound on messages delivered and not yet acknowledged, and the time
  // after which the broker sends one again.
  static constexpr int64_t kMaxAckPending = 1024;
  static constexpr int64_t kAckWaitNs = 10ll * 1000 * 1000 * 1000;

  JetStreamLink(const Settings& settings, LogFunc log);
  JetStreamLink(const JetStreamLink&) = delete;
  JetStreamLink& operator=(const JetStreamLink&) = delete;

  // Makes the stream, or brings its subjects and limits to the settings (logging what changed).
  // True once it matches; `madeAnew` says whether it was made now. True at once without
  // JetStream subjects.
  bool EnsureStream(jsCtx* js, bool* madeAnew);
  // Binds `consumer` to its durable consumer, making it first when needed; its messages go to
  // `onMessage` with `closure`. `forget` runs when the stream was made anew since the last bind
  // (its sequences count afresh). False (logged once) while it cannot be bound yet.
  bool Bind(natsConnection* connection, jsCtx* js, Consumer* consumer, natsMsgHandler onMessage,
            void* closure, const std::function<void()>& forget);
  // After a reconnect: whether a bound consumer is still on the broker. kGone: it was unbound
  // here (its subscription destroyed) to be bound again; kUnknown: the broker cannot tell yet.
  enum class Check { kBound, kGone, kUnknown };
  Check CheckBound(jsCtx* js, Consumer* consumer);

 private:
  bool UpdateStream(jsCtx* js, jsStreamInfo* info);
  bool CreateStream(jsCtx* js);
  // The stream that holds `subject`, asked of the server as its client does when it subscribes.
  std::string StreamOf(natsConnection* connection, const std::string& subject, std::string* error);
  // Whether the consumer must be made (anew), and from which stream sequence on; false when it
  // cannot be used now (logged).
  bool Judge(jsCtx* js, Consumer* consumer, const std::string& stream, bool* create,
             uint64_t* startAfter);
  bool Create(jsCtx* js, Consumer* consumer, const std::string& stream, uint64_t startAfter);
  void LogOnce(int level, std::string* last, const std::string& line);

  const Settings& m_settings;
  const LogFunc m_log;
  std::string m_lastStreamError;
};

}  // namespace natsbridge
