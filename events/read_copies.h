// The bytes of request payload that Read call threads hold in copies of their own, bounded. A
// request is copied once for every Read call it starts, and each copy lives as long as its Read
// runs, so readers slower than their requesters would otherwise hold copies without limit. Room
// for a copy is reserved before the copy is made (a Read that finds none is skipped); the call
// thread gives it back once it has freed the copy. Reservations are one relaxed counter, no lock.
// Any thread.
#pragma once

#include <stddef.h>

#include "events/byte_bound.h"

class ReadCopies : public ByteBound {
 public:
  // The default bound: 256 MiB of payload copies held by Read calls at once, as much as the queue
  // of events waiting for delivery may hold.
  static constexpr size_t kDefaultLimit = size_t{256} << 20;

  ReadCopies() : ByteBound(kDefaultLimit) {}
};
