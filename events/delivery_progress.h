// What the delivery thread is doing, for a watchdog on another thread: the receiver call under
// way (which plug-in, by Write or by IOCTL) and how many calls it has begun. A call that is still
// the same one at two looks far enough apart is a call that does not return.
//
// Costs the delivery thread three relaxed stores per receiver call, on a cache line of its own.
// Threads: Enter and Leave on the delivery thread only; Look from any thread. The route named by a
// look stays valid while the plug-in table holds its row (between the start and the stop).
#pragma once

#include <stdint.h>

#include <atomic>

struct PluginRoute;

class DeliveryProgress {
 public:
  struct Look {
    const PluginRoute* plugin = nullptr;  // null: in no call
    bool viaIoctl = false;
    uint64_t calls = 0;  // calls begun so far
  };

  // Delivery thread: a call of `plugin` begins, and has ended.
  void Enter(const PluginRoute* plugin, bool viaIoctl) {
    m_calls.store(m_calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_viaIoctl.store(viaIoctl, std::memory_order_relaxed);
    m_plugin.store(plugin, std::memory_order_release);
  }
  void Leave() { m_plugin.store(nullptr, std::memory_order_relaxed); }

  Look Now() const {
    Look look;
    look.plugin = m_plugin.load(std::memory_order_acquire);
    look.viaIoctl = m_viaIoctl.load(std::memory_order_relaxed);
    look.calls = m_calls.load(std::memory_order_relaxed);
    return look;
  }

 private:
  alignas(64) std::atomic<const PluginRoute*> m_plugin{nullptr};
  std::atomic<bool> m_viaIoctl{false};
  std::atomic<uint64_t> m_calls{0};
};
