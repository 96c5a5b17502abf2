/*
 * The outbox keeps frames, byte counts and flags under one mutex; m_count mirrors the frame count
 * so Take can spin without the lock, and m_waiting lets Push skip the notify while Take is awake.
 */
#include "plugins/nats-bridge/outbox.h"

#include <thread>

namespace natsbridge {

namespace {
// Yields of Take before it sleeps.
constexpr int kSpins = 200;
}  // namespace

bool Outbox::Push(Frame&& frame) {
  size_t size = frame.size();
  bool kind = frame.jetStream();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t& used = m_bytes[kind];
    // Each kind is held to its own bound: with a core bound of 1000 and 600 used, another 600-byte
    // core frame is dropped.
    if (m_stopped || used + size > m_bound[kind]) {
      m_dropped[kind].fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    used += size;
    // Read under the lock, so a Take about to sleep has already set m_waiting and its wake-up is
    // not lost.
    wake = m_waiting;
    m_frames.push_back(std::move(frame));
    m_count.store(m_frames.size(), std::memory_order_relaxed);
  }
  if (wake) {
    m_ready.notify_one();
  }
  return true;
}

void Outbox::Take(std::deque<Frame>* out, std::chrono::milliseconds timeout) {
  // A zero timeout skips the yielding.
  for (int spin = 0; timeout.count() > 0 && spin < kSpins; ++spin) {
    if (m_count.load(std::memory_order_relaxed) != 0) {
      break;
    }
    std::this_thread::yield();
  }
  std::unique_lock<std::mutex> lock(m_mutex);
  m_waiting = true;
  m_ready.wait_for(lock, timeout, [this] { return m_stopped || m_woken || !m_frames.empty(); });
  m_waiting = false;
  m_woken = false;
  m_count.store(0, std::memory_order_relaxed);
  // Swapping is used when `out` is empty; otherwise the frames go after what `out` still holds.
  if (out->empty()) {
    out->swap(m_frames);
  } else {
    for (Frame& frame : m_frames) {
      out->push_back(std::move(frame));
    }
    m_frames.clear();
  }
}

void Outbox::Done(size_t coreBytes, size_t jetStreamBytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bytes[0] -= coreBytes;
  m_bytes[1] -= jetStreamBytes;
}

void Outbox::Wake() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_woken = true;
  }
  m_ready.notify_all();
}

void Outbox::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_count.store(1, std::memory_order_relaxed);  // ends the yielding of Take too
  }
  m_ready.notify_all();
}

bool Outbox::stopped() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stopped;
}

}  // namespace natsbridge
