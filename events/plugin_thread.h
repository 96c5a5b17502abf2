// One call of one plug-in entry on a thread of its own: every Read (one per matching plug-in for
// each request, and the initial Read at start) and the IOCTL code 1 call that follows a load.
// The thread keeps its own copies of the call's records and, for Read, of the payload, so the
// starter returns at once and need keep nothing alive. A Read that serves a request (non-zero
// request key) registers its thread as a reader in the request registry for the length of the
// call, which admits the
// plug-in's keyed answers from this thread.
//
// Each thread stands for one call counted in the plug-in's call counter (BeginRead for a Read,
// Begin for the IOCTL, by whoever builds it) and ends that count as its last use of the plug-in.
// A Read enters the counter right before the call (see CallCounter::EnterRead): one whose thread
// gets going only once the plug-in's Close has begun is skipped. A Read's payload copy is counted
// in the router's ReadCopies until the thread has freed it.
//
// autofree: once started, the object deletes itself after the call; nobody may touch it then.
#pragma once

#include <stddef.h>

#include "runtime/pt_thread.h"
#include "tiloserver/tilo_plugin.h"

class CallCounter;
class ReadCopies;
class RequestRegistry;

class PluginThread : public pt::thread {
 public:
  // A Read call with its own copy of `args`'s payload (a null `data` stays null); the thread gives
  // `reserved` bytes back to `copies` once it has freed the copy. Null when memory for the copy
  // cannot be had: the call is then skipped, and the count and the reservation stay the caller's
  // to end. REQUIRES: `calls.BeginRead(reserved, ...)` counted this call.
  static PluginThread* NewRead(RequestRegistry& requests, PluginReadEntry entry, CallCounter& calls,
                               const ReadArgs& args, ReadCopies& copies, size_t reserved);
  // The IOCTL code 1 call made right after a successful load. REQUIRES: `calls.Begin()` counted
  // it.
  static PluginThread* NewLoadIoctl(RequestRegistry& requests, PluginIoctlEntry entry,
                                    CallCounter& calls);

  // Starts the call. 0 when its thread runs; otherwise the error number of the failed thread
  // creation, and the call is dropped: the object is deleted, its payload copy freed, its count
  // ended.
  int Launch();

  // Tests only: every Read call thread calls `hook` (when set) before it checks whether the
  // plug-in's Close has begun.
  static void SetBeforeReadHookForTest(void (*hook)());

 protected:
  void run() override;
  void cleanup() override;

 private:
  PluginThread(RequestRegistry& requests, CallCounter& calls);
  // Frees the payload copy and ends the call's count.
  void Finish();

  RequestRegistry& m_requests;  // where a Read serving a request registers its thread
  CallCounter& m_calls;
  ReadCopies* m_copies = nullptr;    // a Read's: where its payload copy is counted
  size_t m_reserved = 0;             // the bytes counted there for it
  bool m_entered = false;            // a Read's thread has called EnterRead
  PluginReadEntry m_read = nullptr;  // set for a Read call
  ReadArgs m_readArgs{};
  ReadResult m_readResult{};
  PluginIoctlEntry m_ioctl = nullptr;  // set for the load-time IOCTL call
  IoctlArgs m_ioctlArgs{};
  IoctlResult m_ioctlResult{};
};
