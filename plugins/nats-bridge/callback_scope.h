// Counts a client thread inside a callback of the bridge, so that its stop can wait until none
// is left.
#pragma once

#include <atomic>

namespace natsbridge {

class CallbackScope {
 public:
  explicit CallbackScope(std::atomic<int>& count) : m_count(count) { m_count.fetch_add(1); }
  ~CallbackScope() { m_count.fetch_sub(1); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  std::atomic<int>& m_count;
};

}  // namespace natsbridge
