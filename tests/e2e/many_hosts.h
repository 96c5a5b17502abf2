// Many services joined by the NATS bridge on one machine: real tiloserver processes, each in a
// directory of its own with its own host token, over a three-node nats-server cluster whose
// JetStream streams keep three replicas. Every host posts numbered, time-stamped events on a
// JetStream subject and a core subject of its own and takes every other host's (fan-in and
// fan-out, through tests/plugins/bridge_peer.c), and asks the others requests. During the
// traffic the node leading one host's stream is killed and started again, two services are
// stopped (SIGTERM) and started again, and one is killed (SIGKILL) and started again. The run
// then counts, per receiving host, sending host and subject, what was lost, duplicated and
// reordered. The end-to-end test runs it short; bench/many_hosts.sh runs it long and prints it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct ManyHostsPlan {
  int hosts = 10;                           // 4 to 16 (a host takes 15 others at most)
  std::chrono::milliseconds traffic{6000};  // how long the hosts post; faults within it
  std::chrono::milliseconds tick{200};      // each host posts once per tick, on each subject
  int perTick = 4;                          // events per subject, host and tick
  std::chrono::seconds settle{180};         // bound of the wait for the last events
};

// Events between hosts of one kind of subject, counted per receiving and sending host.
struct DeliveryCounts {
  uint64_t expected = 0;    // events the senders posted (answered 0), times their receivers
  uint64_t delivered = 0;   // distinct events delivered
  uint64_t lost = 0;        // expected and never delivered
  uint64_t duplicated = 0;  // delivered more than once
  uint64_t reordered = 0;   // delivered after a later event of the same run of its sender
  // Delivered after an event its sender posted once it was started again: a new run of a bridge
  // is a sender of its own, not held behind what its last run published.
  uint64_t reorderedAcrossRestart = 0;
};

struct HostFigures {
  std::string name;
  double cpuSeconds = 0;  // user and system time of all its runs
};

struct ManyHostsReport {
  std::string failure;  // empty when the run went to its end; else what did not happen

  // JetStream subjects, between every pair of hosts except those below.
  DeliveryCounts jetStream;
  // JetStream events that no host ever got, posted (answered 0) but not yet acknowledged by the
  // stream: the SIGKILLed host's when the process died, and a gracefully stopped host's that its
  // bridge still held when the stop's bound (stop.timeout_ms) ran out, as it logged. Each is
  // the last posts before the end, or `lossIsTail` is false.
  uint64_t lostAtSenderKill = 0;
  uint64_t lostAtStopBound = 0;
  bool lossIsTail = true;
  // JetStream events delivered to the SIGKILLed host: what it had taken but not yet
  // acknowledged when it died comes again.
  DeliveryCounts atKilledReceiver;
  // What the SIGKILLed host lacks of events posted before the kill: its service had taken them
  // (the bridge acknowledged them) and not yet handed them to the plug-in. Not in `lost` above.
  uint64_t lostAtReceiverKill = 0;
  // Core subjects, every pair (at most once: a receiver that is away, or a node that is
  // restarted, misses what was published meanwhile).
  DeliveryCounts core;
  uint64_t refusedPosts = 0;  // posts the services refused (not counted above)

  uint64_t requests = 0;         // requests asked
  uint64_t answers = 0;          // remote answers that reached the asking host
  uint64_t answersPossible = 0;  // other hosts up when each request was asked

  double trafficSeconds = 0;  // from the first post to the last
  double settleSeconds = 0;   // from the first post until the last event was delivered
  uint64_t posted = 0;        // events posted on all hosts
  // Cross-host latency (post to delivery) among the hosts that were never stopped, in ms.
  double jetStreamP50 = 0, jetStreamP99 = 0, coreP50 = 0, coreP99 = 0;
  std::vector<HostFigures> hostFigures;
  uint64_t streamBytes = 0;  // what the streams hold at the end, as JetStream reports it
  uint64_t streamMessages = 0;
  uint64_t storeBytes = 0;  // the three nodes' JetStream directories on disk

  // The faults in order, and which events each host lacks of which other host.
  std::string details;

  // Several lines of figures, for people.
  std::string Summary() const;
};

ManyHostsReport RunManyHosts(const ManyHostsPlan& plan);
