#include "runtime/asymmetric_barrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pt::internal {

bool ExpeditedMembarrier() {
  // Registration is per process and idempotent; a kernel or a sandbox that refuses it leaves
  // both sides with full fences.
  static const bool registered =
      syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return registered;
}

void MembarrierAllThreads() {
  syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

}  // namespace pt::internal
