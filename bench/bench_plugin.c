/* The plug-in of the routing benchmark. Copies of it are the source and the sinks. A sink's Write
 * does the receiver's share of the work (mode "touch": one record field and the last payload
 * byte; mode "checksum": every payload byte) and counts the event; in latency mode it also
 * records how long the event took from its post (a CLOCK_MONOTONIC time stamp in the first 8
 * payload bytes) to the start of Write. Read counts request calls and their latency the same way.
 * The benchmark reaches a loaded copy through dlopen of the same path. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tiloserver/tilo_plugin.h>

#define EXPORT __attribute__((visibility("default")))
#define MAX_SAMPLES (1 << 20)

enum { MODE_TOUCH = 0, MODE_CHECKSUM = 1 };

static CoreCallbackFunc g_callback;
static uint32_t g_id;
static int g_acceptsRead;
static atomic_int g_mode;
static atomic_int g_sampling;
static atomic_uint_fast64_t g_writes;
static atomic_uint_fast64_t g_reads;
static volatile uint64_t g_sink;
static int64_t g_samples[MAX_SAMPLES];
static atomic_int g_sampleCount;

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void sample(const void* data, uint32_t size) {
  if (atomic_load_explicit(&g_sampling, memory_order_relaxed) && data != NULL && size >= 8) {
    int64_t posted;
    memcpy(&posted, data, sizeof posted);
    int i = atomic_fetch_add(&g_sampleCount, 1);
    if (i < MAX_SAMPLES) {
      g_samples[i] = now_ns() - posted;
    }
  }
}

EXPORT void bench_reset(int mode, int sampling) {
  atomic_store(&g_mode, mode);
  atomic_store(&g_sampling, sampling);
  atomic_store(&g_writes, 0);
  atomic_store(&g_reads, 0);
  atomic_store(&g_sampleCount, 0);
}

EXPORT uint64_t bench_writes(void) {
  return atomic_load(&g_writes);
}
EXPORT uint64_t bench_reads(void) {
  return atomic_load(&g_reads);
}

/* Copies up to `room` latency samples (nanoseconds) into `out`; returns how many. */
EXPORT int bench_samples(int64_t* out, int room) {
  int n = atomic_load(&g_sampleCount);
  if (n > MAX_SAMPLES) {
    n = MAX_SAMPLES;
  }
  if (n > room) {
    n = room;
  }
  memcpy(out, g_samples, (size_t)n * sizeof *out);
  return n;
}

EXPORT int32_t bench_post(const CoreEvent* event, CoreEventResult* result) {
  return g_callback(event, result);
}

EXPORT int32_t Load(const LoadArgs* args, PluginInfo* info) {
  g_callback = args->callback;
  Dl_info self;
  if (dladdr((void*)Load, &self) != 0 && self.dli_fname != NULL) {
    char path[4200];
    snprintf(path, sizeof path, "%s.conf", self.dli_fname);
    FILE* conf = fopen(path, "r");
    if (conf != NULL) {
      unsigned id = 0;
      int reads = 0;
      if (fscanf(conf, "%x %d", &id, &reads) == 2) {
        g_id = id;
        g_acceptsRead = reads;
      }
      fclose(conf);
    }
  }
  info->pluginId = g_id;
  info->interestMask[1] = 0xFFFFFFFFu;
  info->acceptsWrite = 1;
  info->acceptsRead = (uint8_t)g_acceptsRead;
  return 0;
}

EXPORT int32_t Write(const WriteArgs* args, WriteResult* result) {
  (void)result;
  const CoreEventFields* f = &args->fields;
  const unsigned char* data = f->data;
  uint64_t sum = f->eventClass;
  if (data != NULL && f->dataSize > 0) {
    if (atomic_load_explicit(&g_mode, memory_order_relaxed) == MODE_CHECKSUM) {
      for (uint32_t i = 0; i < f->dataSize; ++i) {
        sum += data[i];
      }
    } else {
      sum += data[f->dataSize - 1];
    }
  }
  g_sink += sum;
  sample(data, f->dataSize);
  atomic_fetch_add_explicit(&g_writes, 1, memory_order_release);
  return 0;
}

EXPORT int32_t Read(const ReadArgs* args, ReadResult* result) {
  (void)result;
  sample(args->data, args->dataSize);
  atomic_fetch_add_explicit(&g_reads, 1, memory_order_release);
  return 0;
}
