// The records that hand one delivered event to a plug-in, filled as the core fills them: for
// Write, and for IOCTL code 2 (events that go to every other plug-in). Shared by the delivery
// thread and the plug-in check tool, so both hand a plug-in the same bytes. Pure; any thread.
#pragma once

#include "tiloserver/tilo_plugin.h"

struct WriteCall {
  WriteArgs args;
  WriteResult result;
};

struct EventIoctlCall {
  IoctlArgs args;
  IoctlResult result;
};

// Write: the event's fields as they were posted (`data` the core's copy), a zeroed result. Every
// member is written by name rather than the record zeroed first and filled: the delivery thread
// builds one per receiver, and zeroing the whole record first cost a string store whose start-up
// alone outweighed the rest of the call's bookkeeping.
inline WriteCall MakeWriteCall(const CoreEventFields& fields) {
  static_assert(sizeof(WriteArgs) == 16 + sizeof(CoreEventFields), "no padding to leave unwritten");
  static_assert(sizeof(WriteResult) == 6 * sizeof(uint32_t), "no padding to leave unwritten");
  WriteCall call;
  call.args.size = TILO_WRITE_ARGS_SIZE;
  call.args.version = TILO_RECORD_VERSION;
  call.args.reserved0 = 0;
  call.args.onCallThread = 0;
  call.args.reserved1[0] = call.args.reserved1[1] = call.args.reserved1[2] = 0;
  call.args.fields = fields;
  call.result.size = TILO_WRITE_RESULT_SIZE;
  call.result.version = TILO_RECORD_VERSION;
  call.result.reserved0 = call.result.reserved1 = call.result.reserved2 = 0;
  call.result.keep = 0;
  return call;
}

// IOCTL code 2: the payload only; `keep` 0 in the result.
inline EventIoctlCall MakeEventIoctlCall(uint32_t dataSize, const void* data) {
  EventIoctlCall call{};
  call.args.size = TILO_IOCTL_ARGS_SIZE;
  call.args.version = TILO_RECORD_VERSION;
  call.args.code = TILO_IOCTL_EVENT;
  call.args.paramSize = TILO_IOCTL_EVENT_PARAM_SIZE;
  call.args.paramVersion = TILO_RECORD_VERSION;
  call.args.dataSize = dataSize;
  call.args.data = data;
  call.result.size = TILO_IOCTL_RESULT_SIZE;
  call.result.version = TILO_RECORD_VERSION;
  call.result.code = TILO_IOCTL_EVENT;
  call.result.resultSize = TILO_IOCTL_RESULT_PART_SIZE;
  call.result.resultVersion = TILO_RECORD_VERSION;
  return call;
}
