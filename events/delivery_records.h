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

// Write: the event's fields as they were posted (`data` the core's copy), a zeroed result.
inline WriteCall MakeWriteCall(const CoreEventFields& fields) {
  WriteCall call{};
  call.args.size = TILO_WRITE_ARGS_SIZE;
  call.args.version = TILO_RECORD_VERSION;
  call.args.fields = fields;
  call.result.size = TILO_WRITE_RESULT_SIZE;
  call.result.version = TILO_RECORD_VERSION;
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
