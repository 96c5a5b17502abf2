// NATS messages in: each message of a subscription checked against the wire format, judged
// (JetStream: once and in order per sender, see sender_table.h) and posted into the service as
// an event from the bridge's own plug-in ID. A JetStream message is acknowledged once the core
// took its post (a post refused for want of room is tried again first, so that nothing behind it
// overtakes it), handed back at a stop, and acknowledged and dropped when it never can be
// posted.
//
// A JetStream message past a hole in its sender's sequence (see sender_table.h) is kept here,
// unacknowledged, while the hole is waited for, and posted the moment the hole before it fills,
// in its sender's order, each acknowledged once the core took it; what is kept is bounded in
// messages and bytes (past the bound, and for whatever is held past the hole's wait, a message
// is handed back to come again after a delay). The broker sends a kept message again once its
// acknowledgement wait ran out: the new delivery takes the kept one's place, and its coming is
// also when a hole given up is seen to be (the messages past it are then posted in order).
//
// Threads: the client's delivery thread of each subscription, one message after another (the
// client calls a subscription's handler for one message at a time); HandBack and Drop from the
// bridge's stop and its publishing thread, under the subscription's lock of what it keeps.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include <tiloserver/tilo_plugin.h>
#include "plugins/nats-bridge/bridge_counters.h"
#include "plugins/nats-bridge/jetstream_link.h"
#include "plugins/nats-bridge/sender_table.h"
#include "plugins/nats-bridge/settings.h"
#include "plugins/nats-bridge/wire_format.h"

namespace natsbridge {

class Receiver;

// The JetStream messages one subscription keeps past holes, per sender in the sender's order.
struct HeldMessages {
  struct Held {
    natsMsg* msg = nullptr;
    SenderTable::Message sent;
    CoreEventFields fields{};  // its event; `data` points into `msg`
    size_t bytes = 0;          // what it costs, for the bound
  };
  HeldMessages() = default;
  HeldMessages(const HeldMessages&) = delete;
  HeldMessages& operator=(const HeldMessages&) = delete;
  ~HeldMessages();  // destroys what is left, never acknowledged

  std::mutex mutex;
  // The subscription they came through: a kept message is acknowledged or handed back through
  // it, so those of one that delivers no more are destroyed unacknowledged.
  natsSubscription* from = nullptr;
  std::unordered_map<std::string, std::map<uint64_t, Held>> bySender;  // sequence -> message
  size_t count = 0;
  size_t bytes = 0;
};

// One subscription: core NATS, or a durable consumer of the JetStream link.
struct Subscription : Consumer {
  explicit Subscription(size_t senderStateBytes);
  Receiver* receiver = nullptr;
  // The client's delivery thread of this subscription only: the last stream sequence posted,
  // and what is known of each sender (JetStream).
  uint64_t lastStreamSequence = 0;
  SenderTable senders;
  HeldMessages held;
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

  // At the stop, once the subscription delivers no more: every kept message is handed back
  // (never acknowledged), so that the next run gets it first.
  void HandBack(Subscription* subscription);
  // The subscription is gone (its consumer was lost, or its stream made anew): what it kept is
  // destroyed unacknowledged; the broker sends it again.
  void Drop(Subscription* subscription);

  // The bound of what one subscription keeps past holes: in messages, the consumer's own bound
  // on what it delivers unacknowledged (a sender's lag of that many is caught up at once); in
  // bytes, what bounds the memory.
  static constexpr size_t kMaxHeldMessages = JetStreamLink::kMaxAckPending;
  static constexpr size_t kMaxHeldBytes = size_t{8} << 20;

 private:
  enum class Turn { kPost, kHold, kDone };
  void Deliver(Subscription* subscription, natsSubscription* sub, natsMsg* msg);
  void DeliverSequenced(Subscription* subscription, natsMsg* msg, const WireHeader& header,
                        SenderTable::Message* sent);
  bool Admitted(bool jetStream, natsMsg* msg, WireHeader* header);
  bool PostedInTurn(natsMsg* msg, const CoreEventFields& fields, int32_t* code);
  bool PostJetStream(Subscription* subscription, natsMsg* msg, const CoreEventFields& fields,
                     uint64_t streamSequence, const SenderTable::Message* sent);
  Turn Judged(Subscription* subscription, natsMsg* msg, SenderTable::Message* sent, bool* waiting);
  void Keep(Subscription* subscription, const std::string& key, natsMsg* msg,
            const SenderTable::Message& sent, const CoreEventFields& fields, bool waiting);
  void Release(Subscription* subscription, const std::string& key);
  void Clear(HeldMessages& held, bool handBack);

  const Settings& m_settings;
  const uint64_t m_origin;
  BridgeCounters& m_counters;
  const std::atomic<bool>& m_stopping;
  std::atomic<int>& m_callbacks;
  const PostFunc m_post;
};

}  // namespace natsbridge
