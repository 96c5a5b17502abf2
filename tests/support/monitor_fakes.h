// A machine that a test sets (wall and monotonic clocks, allocated bytes) for the system
// monitor, and the notices it posts as the probe log shows them. For the monitor's own unit tests
// and for those of the monitor inside a running Core.
#pragma once

#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "monitor/system_monitor.h"

namespace monitor_fakes {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// The probe log shows spaces and control bytes of a payload as '_'.
inline std::string Logged(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c <= ' ' || c >= 127; }, '_');
  return text;
}

// A clock and an allocator the test sets; a machine of 8 GiB (ceiling 3 GiB).
struct FakeMachine {
  std::atomic<time_t> now{1700000000};
  std::atomic<int64_t> elapsed{500};  // the monotonic clock
  std::atomic<uint64_t> allocated{0};
  std::atomic<int> allocatorQueries{0};

  MonitorSources Sources() {
    return {[this] { return now.load(); },
            [] {
              return MachineMemory{true, 8 * kGiB, "x86_64"};
            },
            [this](uint64_t* bytes) {
              ++allocatorQueries;
              *bytes = allocated;
              return true;
            },
            [this] { return elapsed.load(); }};
  }
};

inline std::string Text(const std::string& text) {
  return "0x40 " + Logged(text);
}
inline std::string Throttle(int throttling, time_t time) {
  return "0x4 " +
         Logged("<?xml ?><Korvo><Memory ID=\"-2147483648\" Throttling=\"" +
                std::to_string(throttling) + "\" Time=\"" + std::to_string(time) + "\" /></Korvo>");
}

}  // namespace monitor_fakes
