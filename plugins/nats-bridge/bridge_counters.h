// What the NATS bridge counts, since its start: relaxed atomic counters and gauges that any
// thread may read; BridgeMetrics hands them to the service's metrics.
#pragma once

#include <atomic>
#include <cstdint>

#include "plugins/nats-bridge/wire_format.h"

namespace natsbridge {

// Counts since start; any thread may read them.
struct BridgeCounters {
  std::atomic<uint64_t> published{0};      // frames the broker took (JetStream: acknowledged)
  std::atomic<uint64_t> publishFailed{0};  // core frames the client refused (dropped)
  // Core frames handed to the client while no broker was connected: it sends them once one is.
  std::atomic<uint64_t> reconnectBuffered{0};
  std::atomic<uint64_t> received{0};   // messages posted into the core
  std::atomic<uint64_t> refused{0};    // incoming messages the core refused
  std::atomic<uint64_t> malformed{0};  // incoming messages that were not events
  // The malformed ones by why (WireFault; kNone counts events of another kind than expected).
  std::atomic<uint64_t> malformedBy[kWireFaultCount] = {};
  // Core NATS messages with this bridge's own origin: the client never echoes the bridge's own
  // publishes, so another running bridge uses the same host token.
  std::atomic<uint64_t> foreignSameOrigin{0};
  std::atomic<uint64_t> disconnects{0};
  std::atomic<uint64_t> reconnects{0};
  // JetStream out. Gauges: events kept until acknowledged (waiting and in flight), and those
  // published and awaiting their acknowledgement. Counter: publishes the server refused or did
  // not acknowledge in time (each is published again).
  std::atomic<uint64_t> jetStreamPending{0};
  std::atomic<uint64_t> jetStreamUnacknowledged{0};
  std::atomic<uint64_t> jetStreamPublishFailed{0};
  // JetStream in: messages dropped as already posted (or as arriving after a later one of the
  // same sender), and events a sender's sequence skipped (lost before they reached this host).
  std::atomic<uint64_t> duplicates{0};
  std::atomic<uint64_t> missed{0};
  // JetStream in, a gauge: messages kept past a hole in their sender's sequence until it fills.
  std::atomic<uint64_t> held{0};
  // JetStream in: messages no bridge can have sent, by why: an origin not of a bridge's form or
  // not agreeing with the message ID, and a sequence further ahead than the sender can be.
  std::atomic<uint64_t> rejectedOrigin{0};
  std::atomic<uint64_t> rejectedSequence{0};
  // Answers to another host's request that did not fit the broker's largest message.
  std::atomic<uint64_t> answersDropped{0};
};

}  // namespace natsbridge
