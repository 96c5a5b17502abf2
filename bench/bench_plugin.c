/* The plug-in of the routing benchmark. Copies of it are the source and the sinks. A sink's Write
 * does the receiver's share of the work (mode "touch": one record field and the last payload
 * byte; mode "checksum": every payload byte) and counts the event; in latency mode it also
 * records how long the event took from its post (a CLOCK_MONOTONIC time stamp in the first 8
 * payload bytes) to the start of Write. Read counts request calls and their latency the same way.
 * The source drives the delivery runs: bench_drive posts from a thread of the plug-in's own, as
 * a real source plug-in does, through the core's callback or through a post function the
 * benchmark hands it (its references: ZeroMQ, the floor), so every system is fed by the same
 * thread running the same loop. The benchmark reaches a loaded copy through dlopen of the same
 * path. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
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
static int g_acceptsWrite = 1;
static atomic_int g_mode;
static atomic_int g_sampling;
/* Written by the one thread that delivers to this copy, read by the driver: a line of its own, so
 * the driver's look costs the delivering thread nothing but that line. */
static _Alignas(64) atomic_uint_fast64_t g_writes;
static _Alignas(64) atomic_uint_fast64_t g_reads;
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
/* Counts an event as delivered without a Write: the benchmark's transport that does nothing. */
EXPORT void bench_count(void) {
  atomic_store_explicit(&g_writes, atomic_load_explicit(&g_writes, memory_order_relaxed) + 1,
                        memory_order_release);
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

/* Posts one event; the core's callback has this shape with a context in front. */
typedef int32_t (*bench_post_fn)(void* context, const CoreEvent* event, CoreEventResult* result);
/* How many events every sink has had: the least count among them. */
typedef uint64_t (*bench_progress_fn)(void* context);

struct drive {
  uint32_t size;
  int count;
  int window;
  bench_post_fn post;
  void* postContext;
  bench_progress_fn progress;
  void* progressContext;
};

static void* drive_thread(void* arg) {
  const struct drive* d = arg;
  char* payload = malloc(d->size > 0 ? d->size : 1);
  memset(payload, 'x', d->size);
  /* The sinks' progress as last seen. The driver asks again only when its window is used up, so
   * while the sinks keep up it reads their counters once per window, not once per event: a look
   * per event would move the counter's line between the CPUs at every event and measure that. */
  uint64_t delivered = 0;
  /* Every event is the same; a post leaves the record as it was. */
  CoreEvent event;
  TiloEventInit(&event, g_id, TILO_TYPE_SELECTOR_1, 1, payload, d->size, 0);
  for (int i = 0; i < d->count; ++i) {
    /* At most `window` events in flight; waiting only yields, so the driver never sleeps and
     * every system is measured by how fast it routes, not by how fast it wakes after a sleep. */
    while ((uint64_t)i >= delivered + (uint64_t)d->window) {
      delivered = d->progress(d->progressContext);
      if ((uint64_t)i >= delivered + (uint64_t)d->window) {
        sched_yield();
      }
    }
    CoreEventResult result = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 0};
    for (;;) {
      if (d->post != NULL) {
        d->post(d->postContext, &event, &result);
      } else {
        g_callback(&event, &result);
      }
      /* Refused by the queue's bound: posted again once delivery has made room, as a plug-in
       * that keeps its events would. */
      if (result.resultCode != TILO_RESULT_NO_MEMORY) {
        break;
      }
      sched_yield();
    }
  }
  while (d->progress(d->progressContext) < (uint64_t)d->count) {
    sched_yield();
  }
  free(payload);
  return NULL;
}

/* Posts `count` events of `size` bytes from a thread of this plug-in's own, with `post` (null:
 * the core's callback), keeping at most `window` events ahead of the slowest sink as `progress`
 * tells it, and returns once every sink has had them all. -1 when no thread could start. */
EXPORT int bench_drive(uint32_t size, int count, int window, bench_post_fn post, void* postContext,
                       bench_progress_fn progress, void* progressContext) {
  struct drive d = {size, count, window, post, postContext, progress, progressContext};
  pthread_t thread;
  if (pthread_create(&thread, NULL, drive_thread, &d) != 0) {
    return -1;
  }
  pthread_join(thread, NULL);
  return 0;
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
      int writes = 1;
      if (fscanf(conf, "%x %d %d", &id, &reads, &writes) >= 2) {
        g_id = id;
        g_acceptsRead = reads;
        g_acceptsWrite = writes;
      }
      fclose(conf);
    }
  }
  info->pluginId = g_id;
  info->interestMask[1] = g_acceptsWrite ? 0xFFFFFFFFu : 0;
  info->acceptsWrite = (uint8_t)g_acceptsWrite;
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
  /* Only the delivering thread writes this copy's count: a plain increment, no locked one. */
  atomic_store_explicit(&g_writes, atomic_load_explicit(&g_writes, memory_order_relaxed) + 1,
                        memory_order_release);
  return 0;
}

EXPORT int32_t Read(const ReadArgs* args, ReadResult* result) {
  (void)result;
  sample(args->data, args->dataSize);
  atomic_fetch_add_explicit(&g_reads, 1, memory_order_release);
  return 0;
}
