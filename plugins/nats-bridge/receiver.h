// NATS messages in: each message of a subscription checked against the wire format, judged
// (JetStream: once and in order per sender, see sender_table.h) and posted into the service as
// an event from the bridge's own plug-in ID. A JetStream message is acknowledged once the core
// took its post (a post refused for want of room is tried again first, so that nothing behind it
// overtakes it), handed back at a stop, and acknowledged and dropped when it never can be
// posted.
//
// Threads: the client's delivery thread of each subscription, one message after another.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include <tiloserver/tilo_plugin.h>
#include "plugins/nats-bridge/bridge_counters.h"
#include "plugins/nats-bridge/jetstream_link.h"
#include "plugins/nats-bridge/sender_table.h"
#include "plugins/nats-bridge/settings.h"
#include "plugins/nats-bridge/wire_format.h"

namespace natsbridge {

class Receiver;

// One subscription: core NATS, or a durable consumer of the JetStream link.
struct Subscription : Consumer {
  explicit Subscription(size_t senderStateBytes);
  Receiver* receiver = nullptr;
  // The client's delivery thread of this subscription only: the last stream sequence posted,
  // and what is known of each sender (JetStream).
  uint64_t lastStreamSequence = 0;
  SenderTable senders;
};

class Receiver {
 public:
  // Posts into the service; its result code.
  using PostFunc = std::function<int32_t(const CoreEventFields&)>;

  // `origin`: this host's ID (messages with it are this host's own); `stopping`: set once the
  // bridge stops; `callbacks`: the bridge's count of client threads inside its callbacks.
  Receiver(const Settings& settings, uint64_t origin, BridgeCounters& counters,
           const std::atomic<bool>& stopping, std::atomic<int>& callbacks, PostFunc post);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The subscriptions' message handler; its closure is the Subscription.
  static void OnMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);

 private:
  void Deliver(Subscription* subscription, natsMsg* msg);
  bool Admitted(bool jetStream, natsMsg* msg, WireHeader* header);
  bool PostedInTurn(natsMsg* msg, const CoreEventFields& fields, int32_t* code);
  bool Judged(Subscription* subscription, natsMsg* msg, uint64_t streamSequence,
              SenderTable::Message* sent);

  const Settings& m_settings;
  const uint64_t m_origin;
  BridgeCounters& m_counters;
  const std::atomic<bool>& m_stopping;
  std::atomic<int>& m_callbacks;
  const PostFunc m_post;
};

}  // namespace natsbridge
