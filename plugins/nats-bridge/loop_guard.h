// Which plug-in IDs of this process belong to a NATS bridge, so that no bridge publishes an event
// another bridge of the same service posted: that event came in from NATS, and publishing it
// again would send it round between two bridges (each subscribed to the other's subjects) for
// ever.
//
// The registry must be shared by every bridge of the process, also by copies of the bridge
// loaded from different files (nats-bridge.so and nats-bridge-2.so are two libraries with
// static data of their own, and may even be different builds). So it lives in a small anonymous
// file (memfd) that the first bridge makes and maps; the others find it among the process's own
// descriptors and map the same bytes, whichever library they are. It has no name in the file
// system: another user of the machine can neither make it first nor open it. The last bridge
// that leaves closes it. Where none can be made, the registry is the library's own (copies of
// the bridge then cannot see each other; the bridge says so once, naming the failing call and
// its error).
//
// Requests are kept apart the same way: a request that came in from NATS is posted into the core
// without a sender, so the bridge that posts it also notes its request key in the registry
// until its answers are sent, and no bridge of the service asks other hosts a request whose key
// is noted there (it would go round between two bridges, each asking the hosts the other answers
// for). A local plug-in's request that happens to use such a key while it is noted would be
// kept home too; the bridges draw their keys at random among 2^32, so that stays a rare chance.
//
// Threads: Register and Unregister from the thread that loads and closes plug-ins (the core
// does so one plug-in after another); IsBridge from any thread, lock-free.
#pragma once

#include <cstdint>
#include <string>

namespace natsbridge {

class LoopGuard {
 public:
  LoopGuard() = default;
  ~LoopGuard();
  LoopGuard(const LoopGuard&) = delete;
  LoopGuard& operator=(const LoopGuard&) = delete;

  // Adds `pluginId` to the process's bridges. False with a reason in `warning` when the registry
  // is only this library's own (the guard still holds for this bridge's own ID), or full.
  bool Register(uint32_t pluginId, std::string* warning);
  // Takes this bridge's ID out again; the last bridge of the process closes the registry.
  void Unregister();
  // Whether `senderId` is a bridge of this process, this one included. Any thread.
  bool IsBridge(uint32_t senderId) const;
  // Notes (and forgets) the key of a request this bridge posted from NATS; whether a bridge of
  // the process has `requestKey` noted. Any thread, lock-free.
  void AddRequest(uint32_t requestKey);
  void RemoveRequest(uint32_t requestKey);
  bool IsBridgeRequest(uint32_t requestKey) const;

  struct Table;

 private:
  Table* m_table = nullptr;
  bool m_shared = false;
  int m_slot = -1;
  uint32_t m_pluginId = 0;
};

}  // namespace natsbridge
