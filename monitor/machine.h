// What the system monitor reads of the machine and the process: the wall clock, the monotonic
// clock, the machine's memory and architecture, and the bytes the process has allocated. The Core
// holds one set of sources; tests replace them to drive the clock and the memory readings. Any
// thread.
#pragma once

#include <stdint.h>
#include <time.h>

#include <functional>
#include <string>

struct MachineMemory {
  bool known = false;       // false when sysinfo or uname failed
  uint64_t totalBytes = 0;  // total RAM
  std::string machine;      // uname's machine field, e.g. "x86_64"
};

// Seconds on the monotonic clock (CLOCK_MONOTONIC): never stepped, only its differences mean
// anything.
int64_t MonotonicSeconds();

struct MonitorSources {
  std::function<time_t()> now;
  std::function<MachineMemory()> machineMemory;
  // Bytes currently allocated by the process; false when the allocator cannot tell.
  std::function<bool(uint64_t*)> allocatedBytes;
  // What times the throttling hold-off; a clock that an administrator or NTP never steps.
  std::function<int64_t()> monotonicSeconds = MonotonicSeconds;
};

// The machine's own sources: time(), sysinfo and uname, the allocator's statistic (tcmalloc's
// "generic.current_allocated_bytes"; the sanitizer's allocator in sanitizer builds), and the
// monotonic clock.
MonitorSources MachineSources();

// The process's memory ceiling: all of a machine with up to 2 GiB, 2 GiB up to 3 GiB, and above
// that 3 GiB on x86_64 and 2 GiB elsewhere; 2 GiB when the machine could not be read.
uint64_t MemoryCeiling(const MachineMemory& memory);
