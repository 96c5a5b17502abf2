// What the kernel says about this process, under the names every Prometheus exporter gives it
// (process_start_time_seconds, process_resident_memory_bytes, ...): read from /proc/self when an
// operator asks. Plain values and a function of no state: any thread.
#pragma once

#include <stdint.h>

struct ProcessReading {
  bool valid = false;           // false when /proc could not be read: nothing is printed
  double startTimeSeconds = 0;  // since the epoch
  double cpuSeconds = 0;        // user and system
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  uint64_t openDescriptors = 0;
  uint64_t maxDescriptors = 0;  // the soft limit
  uint64_t threads = 0;
};

ProcessReading ReadProcess();
