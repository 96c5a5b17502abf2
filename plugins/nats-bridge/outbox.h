// The bounded buffer between the core's delivery thread and the bridge's publishing thread.
//
// Push (delivery thread) only appends a frame that is already built, or counts it dropped when
// its kind of buffer is full: it never waits for the publisher, and wakes it only when it
// sleeps. Take (publishing thread) moves every waiting frame out at once; when there is none it
// yields a little while before it sleeps, so a steady stream costs no wake-up per event. A frame's
// bytes count against the bound until the publisher calls Done for it, so frames it still retries
// (JetStream while the broker is away) keep their place in the bound. Core NATS frames and
// JetStream frames have bounds of their own. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace natsbridge {

// One event ready to publish: its subject and the message (prefix and payload) in one block.
class Frame {
 public:
  Frame() = default;
  Frame(const std::string& subject, size_t messageSize, bool jetStream)
      : m_block(new uint8_t[subject.size() + 1 + messageSize]),
        m_subjectSize(subject.size()),
        m_messageSize(messageSize),
        m_jetStream(jetStream) {
    subject.copy(reinterpret_cast<char*>(m_block.get()), subject.size());
    m_block[subject.size()] = '\0';
  }

  const char* subject() const { return reinterpret_cast<const char*>(m_block.get()); }
  uint8_t* message() { return m_block.get() + m_subjectSize + 1; }
  const uint8_t* message() const { return m_block.get() + m_subjectSize + 1; }
  size_t messageSize() const { return m_messageSize; }
  // What the frame counts against its bound.
  size_t size() const { return m_subjectSize + 1 + m_messageSize; }
  bool jetStream() const { return m_jetStream; }

 private:
  std::unique_ptr<uint8_t[]> m_block;
  size_t m_subjectSize = 0;
  size_t m_messageSize = 0;
  bool m_jetStream = false;
};

class Outbox {
 public:
  Outbox(size_t coreBound, size_t jetStreamBound) : m_bound{coreBound, jetStreamBound} {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Appends `frame`; false (and the frame is counted as dropped) when it does not fit.
  bool Push(Frame&& frame);
  // Moves every waiting frame into `out`, waiting up to `timeout` for the first; returns at
  // once once Stop was called.
  void Take(std::deque<Frame>* out, std::chrono::milliseconds timeout);
  // The publisher is finished with frames of these sizes (core NATS, JetStream): their bytes
  // leave the bounds.
  void Done(size_t coreBytes, size_t jetStreamBytes);
  // Ends the current (or the next) wait of Take, once.
  void Wake();
  // Wakes Take for good.
  void Stop();
  bool stopped() const;

  uint64_t dropped(bool jetStream) const { return m_dropped[jetStream].load(); }

 private:
  const size_t m_bound[2];
  mutable std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<Frame> m_frames;  // guarded by m_mutex
  size_t m_bytes[2] = {0, 0};  // guarded by m_mutex
  bool m_stopped = false;      // guarded by m_mutex
  bool m_waiting = false;      // guarded by m_mutex: Take sleeps on m_ready
  bool m_woken = false;        // guarded by m_mutex: Wake was called
  // Frames waiting, written under m_mutex: Take looks at it without the lock before it sleeps.
  std::atomic<size_t> m_count{0};
  std::atomic<uint64_t> m_dropped[2] = {{0}, {0}};
};

}  // namespace natsbridge
