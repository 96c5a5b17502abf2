/*
 * Reads the machine for the system monitor: total RAM and architecture through sysinfo and uname,
 * and allocated bytes from the sanitizer or tcmalloc, chosen at compile time. It also reads the
 * monotonic clock. MachineSources bundles these with a time() wall clock, and MemoryCeiling turns
 * a memory reading into the process's ceiling.
 */
#include "monitor/machine.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#ifdef TILO_SANITIZER_BUILD
#include <sanitizer/allocator_interface.h>
#else
#include <gperftools/malloc_extension.h>
#endif

namespace {

MachineMemory ReadMachineMemory() {
  MachineMemory memory;
  struct sysinfo info;
  struct utsname name;
  // If either call fails, known stays false, and MemoryCeiling then answers 2 GiB.
  if (sysinfo(&info) != 0 || uname(&name) != 0) {
    return memory;
  }
  memory.known = true;
  // totalram counts units of mem_unit bytes. Widening before the multiply keeps the product in 64
  // bits.
  memory.totalBytes = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  memory.machine = name.machine;
  return memory;
}

bool ReadAllocatedBytes(uint64_t* bytes) {
#ifdef TILO_SANITIZER_BUILD
  *bytes = __sanitizer_get_current_allocated_bytes();
  return true;
#else
  size_t value = 0;
  if (!MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &value)) {
    return false;
  }
  *bytes = value;
  return true;
#endif
}

}  // namespace

int64_t MonotonicSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

MonitorSources MachineSources() {
  return {[] { return time(nullptr); }, ReadMachineMemory, ReadAllocatedBytes, MonotonicSeconds};
}

uint64_t MemoryCeiling(const MachineMemory& memory) {
  const uint64_t kGiB = uint64_t{1} << 30;
  if (!memory.known) {
    return 2 * kGiB;
  }
  // Boundaries are inclusive: exactly 2 GiB gives 2 GiB, and 2 GiB + 1 byte also gives 2 GiB.
  if (memory.totalBytes <= 2 * kGiB) {
    return memory.totalBytes;
  }
  if (memory.totalBytes <= 3 * kGiB) {
    return 2 * kGiB;
  }
  // Only the exact string "x86_64" earns 3 GiB. "x86_64 " with a trailing blank, or "aarch64" with
  // 64 GiB, gets 2 GiB.
  return memory.machine == "x86_64" ? 3 * kGiB : 2 * kGiB;
}
