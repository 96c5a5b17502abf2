// PostEvent on arbitrary event records, posted in arbitrary sequences to one running Core with two
// plug-ins that accept everything (Write, Read, IOCTL, keeping what they are given). The input is
// a series of steps of 193 bytes: a 192-byte CoreEvent, whose data pointer is replaced, and a
// control byte that chooses null or a place in the input itself, with a size that fits there.
// Every result code is checked against the order in which the core decides:
//   type 0x200 (release)           -> 0 (also in the core's name, which frees nothing)
//   sender != 0 (queued)           -> the stream sequence's code, else 1 for a keyed event from
//                                     a thread that serves no request, else 0
//   type 0x1000 (cancel)           -> 0
//   anything else (request)        -> 0
// The queue's bound is never reached here: posting waits while much is queued.
// At exit the Core is stopped and every payload copy must have been freed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "events/payload_memory.h"
#include "events/router.h"
#include "tests/support/plugin_host.h"

namespace {

PluginHost* g_host;
int64_t g_baseline;
// Following events counted in each sender's open sequence, as the core must count them.
std::map<uint32_t, uint32_t> g_sequences;
constexpr uint32_t kMaxFollowing = 766;

void StopAndCheck() {
  g_host->Stop();
  delete g_host;
  if (payload::LiveBlocks() != g_baseline) {
    fprintf(stderr, "%lld payload copies never freed\n",
            static_cast<long long>(payload::LiveBlocks() - g_baseline));
    abort();
  }
  fprintf(stderr, "post_event: the Core stopped and every payload copy was freed\n");
}

int32_t Expected(const CoreEventFields& f) {
  if (f.type == TILO_TYPE_RELEASE) {
    return TILO_RESULT_DONE;
  }
  if (f.senderId == TILO_NO_SENDER) {
    return TILO_RESULT_DONE;  // cancel or request
  }
  if ((f.type & TILO_TYPE_SELECTOR_0) != 0 && (f.eventClass & TILO_EVENT_CLASS_STREAM) != 0) {
    if (f.body[TILO_SEQUENCE_START_INDEX] == 1) {
      g_sequences[f.senderId] = 0;
    } else {
      auto it = g_sequences.find(f.senderId);
      if (it == g_sequences.end()) {
        return TILO_RESULT_NO_SEQUENCE;
      }
      if (it->second >= kMaxFollowing) {
        g_sequences.erase(it);
        return TILO_RESULT_SEQUENCE_FULL;
      }
      ++it->second;
    }
  }
  return f.requestKey != 0 ? TILO_RESULT_REFUSED : TILO_RESULT_DONE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_baseline = payload::LiveBlocks();
  g_host = new PluginHost;
  g_host->Add("a.so",
              "id 0x10 acceptsWrite 1 acceptsRead 1 writeKeep 1 ioctlKeep 1 mask0 0xFFFFFFFF "
              "mask1 0xFFFFFFFF mask2 0xFFFFFFFF mask8 0xFFFFFFFF");
  g_host->Add("b.so",
              "id 0x20 acceptsWrite 1 acceptsRead 1 mask1 0xFFFFFFFF mask3 0x00FFFFFF "
              "mask6 0xFFFFFFFF");
  g_host->Start();
  atexit(StopAndCheck);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kStep = sizeof(CoreEvent) + 1;
  static_assert(sizeof(CoreEvent) == 192, "one record per step");
  for (size_t at = 0; at + kStep <= size; at += kStep) {
    CoreEvent event;
    memcpy(&event, data + at, sizeof event);
    uint8_t control = data[at + sizeof event];
    if (control & 1) {
      event.fields.data = nullptr;
    } else {
      size_t offset = (control >> 1) * size / 128;
      event.fields.data = data + offset;
      event.fields.dataSize %= static_cast<uint32_t>(size - offset + 1);
    }
    CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
    int32_t expected = Expected(event.fields);
    g_host->router().PostEvent(event, result);
    if (result.resultCode != expected) {
      fprintf(stderr, "type 0x%x sender 0x%x key %u class 0x%x: result %d, expected %d\n",
              event.fields.type, event.fields.senderId, event.fields.requestKey,
              event.fields.eventClass, result.resultCode, expected);
      abort();
    }
  }
  // Bounded memory: at most 64 buffers kept, and posting waits while much is still queued
  // (in blocks, and in bytes well below the queue's bound).
  g_host->ReleaseAll("a.so");
  while (payload::LiveBlocks() - g_baseline > 2000 ||
         g_host->router().Now().queuedBytes > (size_t{16} << 20)) {
    usleep(1000);
  }
  static int runs = 0;
  if (++runs % 1000 == 0) {
    truncate((g_host->PluginDir() + "/probe.log").c_str(), 0);
  }
  return 0;
}
