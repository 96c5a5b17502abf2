// JetStream out: the events kept until the stream acknowledged them, published asynchronously
// in their order with at most `jetstream.max_in_flight` awaiting their acknowledgement, and
// published again in that order when one is refused, not acknowledged in time, or was on a
// connection that was lost. Each carries its origin, its sequence on its subject (Tilo-Seq) and
// a message ID that stays the same on every try, so the server keeps one copy.
//
// Threads: the publishing thread, but for OnPublishAck (a thread of the client), which only
// queues the result and wakes the publishing thread through the Outbox.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugins/nats-bridge/bridge_counters.h"
#include "plugins/nats-bridge/jetstream_link.h"
#include "plugins/nats-bridge/outbox.h"
#include "plugins/nats-bridge/settings.h"

namespace natsbridge {

class JetStreamPublisher {
 public:
  using Clock = std::chrono::steady_clock;

  // `callbacks`: the bridge's count of client threads inside its callbacks; `origin`: this
  // run's Tilo-Origin.
  JetStreamPublisher(const Settings& settings, LogFunc log, Outbox& outbox,
                     BridgeCounters& counters, std::atomic<int>& callbacks, std::string origin);
  JetStreamPublisher(const JetStreamPublisher&) = delete;
  JetStreamPublisher& operator=(const JetStreamPublisher&) = delete;

  // The client's acknowledgement handler; its closure is this object.
  static void OnPublishAck(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error,
                           void* closure);
  // The JetStream context of the connection, once there is one.
  void SetContext(jsCtx* js) { m_js = js; }

  void Add(Frame frame) { m_queue.push_back(Pending{std::move(frame)}); }
  // Applies the acknowledgements that came in and drops what is acknowledged from the front.
  // False when a publish was refused for a reason that may mean the stream is gone or changed:
  // set it up again before publishing.
  bool TakeAcks(Clock::time_point now);
  // Publishes what the window admits while `ready` (the stream matches, a broker is connected).
  // `lost`: the connection was lost since the last call, with what was in flight.
  void Pump(Clock::time_point now, bool ready, bool lost);
  // The stream was made anew under this run (see Bridge::EnsureStream): everything kept goes
  // again, in order, as `origin`, numbered from 1.
  void Renew(std::string origin);
  // How long the publishing thread may wait, at most `wait`; 0 with acknowledgements to take.
  // It is woken once a quarter of the window came back (`all`: once all of it did).
  std::chrono::milliseconds Wait(Clock::time_point now, std::chrono::milliseconds wait,
                                 bool all = false);

  size_t size() const { return m_queue.size(); }
  bool empty() const { return m_queue.empty(); }
  const std::string& origin() const { return m_origin; }
  // Whether any event was given its numbers under the current origin.
  bool numbered() const { return !m_subjectSequences.empty(); }

 private:
  // A JetStream event kept until the stream acknowledged it.
  struct Pending {
    enum State { kWaiting, kInFlight, kAcknowledged };
    Frame frame;
    // Given when it is first published: its number in this run (its message ID; the queue's
    // index) and its sequence on its subject (Tilo-Seq).
    uint64_t sequence = 0;
    uint64_t subjectSequence = 0;
    State state = kWaiting;
  };
  // What the client reported for one asynchronous publish.
  struct AckResult {
    uint64_t sequence;
    bool ok;
    bool timedOut;
    std::string reason;
  };
  bool Send(Pending& pending);
  void Rewind(Clock::time_point now);

  const Settings& m_settings;
  const LogFunc m_log;
  Outbox& m_outbox;
  BridgeCounters& m_counters;
  std::atomic<int>& m_callbacks;
  jsCtx* m_js = nullptr;

  std::mutex m_ackMutex;
  std::vector<AckResult> m_acks;  // guarded by m_ackMutex
  size_t m_wakeAtAcks = 0;        // guarded by m_ackMutex: wake the publisher at this many

  // Publishing thread only.
  std::string m_origin;
  std::deque<Pending> m_queue;
  size_t m_sent = 0;  // entries at the queue's front published in this pass
  uint64_t m_inFlight = 0;
  uint64_t m_sequence = 0;
  // The last Tilo-Seq given per subject. One entry per JetStream subject this origin published
  // on; never forgotten, since a subject's count starting again would look like copies.
  std::unordered_map<std::string, uint64_t> m_subjectSequences;
  std::string m_messageId;  // the Nats-Msg-Id being published
  bool m_rewound = false;   // wait until m_retryAt before publishing again
  bool m_failing = false;   // a failure was logged; the next acknowledgement ends the episode
  Clock::time_point m_retryAt;
};

}  // namespace natsbridge
