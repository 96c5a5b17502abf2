// The one exit for unrecoverable failures of the runtime primitives: a POSIX call that must not
// fail, or a misuse of a thread. Such failures are never reported to the caller; the process ends
// with a fixed code as its exit status (the system passes on its low eight bits).
// Any thread may call fatalerror.
#pragma once

namespace pt {

enum fatalcode : int {
  fatal_thread_create = 0xC0028,  // "pthread_create() failed"
  // "Semaphore failed", "Timed semaphore failed", "Trigger failed", "Condition variable failed"
  fatal_sync_object = 0xC0029,
  fatal_waitfor_self = 0xC002F,     // "Can not waitfor() on myself"
  fatal_waitfor_autofree = 0xC0030  // "Can not waitfor() on an autofree thread"
};

using fatalhandler_t = void (*)(int code, const char* message);

// Called by fatalerror before the process ends. Starts out as the standard handler, which writes
// "\nInternal [<code in hex>]: <message>\n" to standard error; the core never changes it.
extern fatalhandler_t fatalhandler;

// Calls fatalhandler (when set), then ends the process at once with `code` as its exit status.
// Static destructors and exit handlers do not run: other threads may still be working.
[[noreturn]] void fatalerror(int code, const char* message);

}  // namespace pt
