// What tests and benchmarks reach inside a Router beyond its public face: other bounds for the
// queue and for the Read calls' payload copies, and the delivery walk run on the caller's own
// thread (for a Router whose delivery thread was never started), so that the walk's cost can be
// measured without a second thread and a test can deliver exactly what it queued.
// Threads: as the Router's own; DeliverQueued only while no delivery thread runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "events/router.h"

class RouterTestPeer {
 public:
  static void SetQueueLimit(Router& router, size_t bytes) {
    router.m_eventQueue.SetLimitForTest(bytes);
  }
  // Shared by the readers as the default bound is.
  static void SetReadCopyLimit(Router& router, size_t bytes) {
    router.m_readCopies.SetLimitForTest(bytes);
  }
  // Delivers every event queued now (and those their Writes post), as the delivery thread would;
  // returns how many.
  static uint64_t DeliverQueued(Router& router) {
    uint64_t before = router.Now().delivered;
    while (router.DeliverBatch()) {
    }
    return router.Now().delivered - before;
  }
};
