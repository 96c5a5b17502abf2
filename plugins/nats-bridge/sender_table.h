// What one JetStream subscription knows of the senders it receives from, and its judgement of
// each message: post it, drop it as a copy, hold it for a hole in its sender's sequence, or
// reject it as no sender's.
//
// A sender is an origin (Tilo-Origin, `<host>-<16 hex digits>`) on one subject: its messages
// there count 1, 2, 3, ... (Tilo-Seq). Per sender the table keeps the last number posted (the
// floor), the stream sequence of that message, and a hole its next message waits for. Nobody on
// the broker is trusted with the floor:
//   - the origin must have the bridge's form and agree with the message's ID (`<origin>:<n>`);
//   - every message of a sender on a subject takes a place in the stream, so a number further
//     ahead than the stream's sequence can hold cannot be that sender's: a first message whose
//     number is above its stream sequence is held (publishes repeated out of order land behind
//     newer ones, and come within the wait), and rejected once the wait is over; a jump past a
//     hole that was waited for is posted only when the stream's sequence moved on at least as
//     far since the floor's message, and held on otherwise (a genuine message behind a late hole
//     is never dropped; a forged one stays held until its sender's own numbers make it a copy).
//     A number no window of publishes in flight can explain is rejected at once. Neither a held
//     nor a rejected message ever becomes the floor.
// The table is bounded in bytes: a new sender past the bound makes room by forgetting the
// least recently heard ones, one at a time. A forgotten sender's copy that the consumer already
// passed (its stream sequence is at or below the last one posted of a forgotten sender) is
// still a copy.
//
// Threads: one subscription's messages come on one thread of the client, one after another;
// Forget comes from the publishing thread while that subscription is not bound. bytes() and
// evicted() may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace natsbridge {

// The longest `host` token, and so the longest origin a sender can have.
constexpr size_t kMaxHostLength = 64;
constexpr size_t kMaxOriginLength = kMaxHostLength + 17;

// Whether `origin` has the form of a bridge's run: `<host>-<16 lower-case hex digits>`, a host
// token of [a-z0-9_-], kMaxOriginLength at most.
bool ValidOrigin(const std::string& origin);
// Whether `messageId` is `<origin>:<decimal>`.
bool IdAgreesWithOrigin(const char* messageId, const std::string& origin);

class SenderTable {
 public:
  using Clock = std::chrono::steady_clock;

  // How far a sender's publishes can come out of order in the stream: as many as it may have in
  // flight at most (jetstream.max_in_flight; a repeated publish lands behind newer ones).
  static constexpr uint64_t kReorderRoom = uint64_t{1} << 20;
  // What one sender costs beside its key (map and list nodes, the bucket), for the bound.
  static constexpr size_t kEntryOverhead = 160;

  struct Message {
    std::string origin;  // Tilo-Origin
    std::string subject;
    uint64_t sequence = 0;        // Tilo-Seq
    uint64_t streamSequence = 0;  // its place in the stream
    uint64_t deliveries = 1;      // how often the stream's consumer delivered it
  };
  enum class Verdict { kPost, kCopy, kHold, kRejectOrigin, kRejectSequence };
  struct Judgement {
    Verdict verdict = Verdict::kPost;
    uint64_t missed = 0;  // kPost: numbers of the sender skipped before this one
    // kHold: a known sender's hole is still waited for (the message may be kept until it fills
    // or the wait ends, and then judged again); otherwise it is held on past the wait.
    bool waiting = false;
  };

  // `maxBytes`: the bound of the table's memory; `holeWait`: how long a hole is waited for
  // before the messages past it are posted; `holdDeliveries`: how many deliveries a held first
  // message of a sender waits (a held message comes again after a fixed delay).
  SenderTable(size_t maxBytes, Clock::duration holeWait, uint64_t holdDeliveries);
  SenderTable(const SenderTable&) = delete;
  SenderTable& operator=(const SenderTable&) = delete;

  // `messageId`: the Nats-Msg-Id (null when it has none).
  Judgement Judge(const Message& message, const char* messageId, Clock::time_point now);
  // The message was posted (after a kPost): it becomes its sender's floor.
  void Posted(const Message& message);
  // The stream was made anew: its sequences count afresh, nothing known holds.
  void Forget();

  size_t bytes() const { return m_bytes.load(std::memory_order_relaxed); }
  uint64_t evicted() const { return m_evicted.load(std::memory_order_relaxed); }
  size_t size() const { return m_senders.size(); }

 private:
  struct Sender {
    uint64_t last = 0;        // the floor: the last number posted
    uint64_t lastStream = 0;  // the stream sequence of that message
    bool hole = false;        // a message past the floor's next one waits
    uint64_t holeAfter = 0;   // the floor when the hole opened
    Clock::time_point holeSince;
    std::list<const std::string*>::iterator recent;  // its place in m_recent
  };
  static std::string Key(const Message& message);
  static size_t Cost(const std::string& key) { return key.size() + kEntryOverhead; }
  void Touch(Sender& sender);
  void MakeRoom(size_t needed);

  const size_t m_maxBytes;
  const Clock::duration m_holeWait;
  const uint64_t m_holdDeliveries;
  std::unordered_map<std::string, Sender> m_senders;
  std::list<const std::string*> m_recent;  // most recently heard first; keys of m_senders
  uint64_t m_forgottenStream = 0;  // the highest stream sequence posted of a forgotten sender
  std::atomic<size_t> m_bytes{0};
  std::atomic<uint64_t> m_evicted{0};
};

}  // namespace natsbridge
