// The bounded buffer between the core's delivery thread and the bridge's publishing thread.
//
// Push (delivery thread) only appends a frame that is already built, or counts it dropped when
// its kind of buffer is full: it never waits for the publisher. Take (publishing thread) waits
// for frames and moves them all out at once. A frame's bytes count against the bound until the
// publisher calls Done for it, so frames it still retries (JetStream while the broker is away)
// keep their place in the bound. Core NATS frames and JetStream frames have bounds of their own.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace natsbridge {

struct Frame {
  std::string subject;
  std::vector<uint8_t> bytes;  // prefix and payload, as published
  bool jetStream = false;
  uint64_t sequence = 0;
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
  // The publisher is finished with `frame`: its bytes leave the bound.
  void Done(const Frame& frame);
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
  std::atomic<uint64_t> m_dropped[2] = {{0}, {0}};
};

}  // namespace natsbridge
