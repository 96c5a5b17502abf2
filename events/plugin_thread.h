// One call of one plug-in entry on a thread of its own: every Read (one per matching plug-in for
// each request, and the initial Read at start) and the IOCTL code 1 call that follows a load.
// The thread keeps its own copies of the call's records and, for Read, of the payload, so the
// starter returns at once and need keep nothing alive. A Read that serves a request (non-zero
// request key) registers its thread as a reader for the length of the call, which admits the
// plug-in's keyed answers from this thread.
//
// autofree: the object deletes itself after the call; nobody may touch it once started. The
// plug-in's call counter counts the thread from construction until its last use of the plug-in.
#pragma once

#include "core/tilo_plugin.h"
#include "runtime/pt_thread.h"

class Core;
class CallCounter;

class PluginThread : public pt::thread {
 public:
  // A Read call with its own copy of `args`'s payload (a null `data` stays null, `dataSize`
  // stays as it is). Null when memory for the copy cannot be had: the call is then skipped.
  static PluginThread* NewRead(Core& core, PluginReadEntry entry, CallCounter& calls,
                               const ReadArgs& args);
  // The IOCTL code 1 call made right after a successful load.
  static PluginThread* NewLoadIoctl(Core& core, PluginIoctlEntry entry, CallCounter& calls);

 protected:
  void run() override;
  void cleanup() override;

 private:
  PluginThread(Core& core, CallCounter& calls);

  Core& m_core;
  CallCounter& m_calls;
  PluginReadEntry m_read = nullptr;  // set for a Read call
  ReadArgs m_readArgs{};
  ReadResult m_readResult{};
  PluginIoctlEntry m_ioctl = nullptr;  // set for the load-time IOCTL call
  IoctlArgs m_ioctlArgs{};
  IoctlResult m_ioctlResult{};
};
