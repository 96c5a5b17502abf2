#include "plugins/nats-bridge/outbox.h"

namespace natsbridge {

bool Outbox::Push(Frame&& frame) {
  size_t size = frame.bytes.size();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t& used = m_bytes[frame.jetStream];
    if (m_stopped || used + size > m_bound[frame.jetStream]) {
      m_dropped[frame.jetStream].fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    used += size;
    wake = m_frames.empty();
    m_frames.push_back(std::move(frame));
  }
  if (wake) {
    m_ready.notify_one();
  }
  return true;
}

void Outbox::Take(std::deque<Frame>* out, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_ready.wait_for(lock, timeout, [this] { return m_stopped || !m_frames.empty(); });
  if (out->empty()) {
    out->swap(m_frames);
  } else {
    for (Frame& frame : m_frames) {
      out->push_back(std::move(frame));
    }
    m_frames.clear();
  }
}

void Outbox::Done(const Frame& frame) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bytes[frame.jetStream] -= frame.bytes.size();
}

void Outbox::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
  }
  m_ready.notify_all();
}

bool Outbox::stopped() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stopped;
}

}  // namespace natsbridge
