// The records of the calls made on a plug-in's call threads (Read, and IOCTL code 1 at load),
// filled as the core fills them. Shared by the router, its call threads and the plug-in check
// tool, so that all of them hand a plug-in the same bytes. Pure; any thread.
#pragma once

#include <stdint.h>

#include "events/delivery_records.h"
#include "tiloserver/tilo_plugin.h"

// Read, on a call thread of its own: the request's payload as the requester posted it (the call
// thread makes its own copy) and its key. Without a payload the size says 0, as in a queued
// event. The initial Read passes no payload and key 0.
inline ReadArgs MakeReadArgs(uint32_t dataSize, const void* data, uint32_t requestKey) {
  ReadArgs args{};
  args.size = TILO_READ_ARGS_SIZE;
  args.version = TILO_RECORD_VERSION;
  args.onCallThread = 1;
  args.dataSize = data != nullptr ? dataSize : 0;
  args.data = data;
  args.requestKey = requestKey;
  return args;
}

inline ReadResult MakeReadResult() {
  ReadResult result{};
  result.size = TILO_READ_RESULT_SIZE;
  result.version = TILO_RECORD_VERSION;
  return result;
}

// IOCTL code 1, right after load: the records of an event's IOCTL call with the load code and
// parameter size, and no payload; nothing is read back.
inline EventIoctlCall MakeLoadIoctlCall() {
  EventIoctlCall call = MakeEventIoctlCall(0, nullptr);
  call.args.code = TILO_IOCTL_LOAD;
  call.args.paramSize = TILO_IOCTL_LOAD_PARAM_SIZE;
  call.result.code = TILO_IOCTL_LOAD;
  return call;
}
