// Requests across hosts. Asking: a local request is published on `request.subject` with a reply
// inbox, and every answer that comes back from any host within `request.timeout_ms` is posted
// with the request's key. Answering: another host's request is posted locally without a sender
// under a key of this bridge's own, the answers the local plug-ins post for that key are
// collected for `request.collect_ms`, and one reply carries them all (those that fit the
// broker's largest message; the others are counted).
//
// The loop guard notes the key of each request taken in until its reply is sent, so that no
// bridge of the service asks the hosts it again.
//
// Threads: Ask on a Read call thread; Take on the client's delivery thread; Collect on the
// core's delivery thread; SendDue and NextDue on the publishing thread.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <tiloserver/tilo_plugin.h>
#include "plugins/nats-bridge/bridge_counters.h"
#include "plugins/nats-bridge/loop_guard.h"
#include "plugins/nats-bridge/settings.h"
#include "plugins/nats-bridge/wire_format.h"

namespace natsbridge {

class RemoteRequests {
 public:
  using Clock = std::chrono::steady_clock;
  // The bridge's message for an event of `kind` (its origin and sequence); any thread.
  using EncodeFunc = std::function<std::vector<uint8_t>(MessageKind, const CoreEventFields&)>;
  // Posts into the service; its result code. Any thread.
  using PostFunc = std::function<int32_t(const CoreEventFields&)>;

  // `firstKey`: where this bridge's keys for requests taken in start (drawn at random).
  RemoteRequests(const Settings& settings, LoopGuard& loopGuard, BridgeCounters& counters,
                 EncodeFunc encode, PostFunc post, uint32_t firstKey);
  RemoteRequests(const RemoteRequests&) = delete;
  RemoteRequests& operator=(const RemoteRequests&) = delete;

  // Asks the other hosts, posts their answers, and returns once `request.timeout_ms` passed,
  // or at once when `stopping` is set or the connection closes.
  void Ask(natsConnection* connection, const void* data, uint32_t dataSize, uint32_t requestKey,
           const std::atomic<bool>& stopping);
  // Another host's request (`header`, decoded from a message with reply subject `reply`): posts
  // it into the service and collects its answers.
  void Take(const WireHeader& header, const char* reply);
  // An event posted in the service: true when it answers a request taken in (it is kept for
  // the reply, not published).
  bool Collect(const CoreEventFields& event);
  // Sends the replies whose collect time is over at `now` (all of them for time_point::max()).
  void SendDue(natsConnection* connection, Clock::time_point now);
  // `wait`, or less when a reply is due before it (1 ms at least).
  std::chrono::milliseconds NextDue(Clock::time_point now, std::chrono::milliseconds wait);

 private:
  // Answers collected for another host's request, until its deadline.
  struct Taken {
    std::string reply;
    Clock::time_point deadline;
    std::vector<std::vector<uint8_t>> answers;  // each a whole message
  };
  void PostAnswers(const uint8_t* reply, size_t size, uint32_t requestKey);

  const Settings& m_settings;
  LoopGuard& m_loopGuard;
  BridgeCounters& m_counters;
  const EncodeFunc m_encode;
  const PostFunc m_post;
  std::atomic<uint32_t> m_nextKey;
  std::mutex m_mutex;
  std::map<uint32_t, Taken> m_taken;  // guarded by m_mutex
};

}  // namespace natsbridge
