/* A test plug-in that loads the core from threads of its own and reports every post it makes and
 * every event it receives to the hosting test (see stress_board.h), so that the test can account
 * for each event exactly. Only for in-process tests: the board is an address in the test.
 *
 * Settings (read through tilo_config from its settings file, "<name>.conf" beside the copy;
 * numbers decimal or 0x-hex):
 *   board         address of the test's StressBoard (required)
 *   index         this copy's number in the test's table of copies
 *   id, mask0..mask8, acceptsRead, acceptsWrite   what Load reports
 *   posters       threads that post a random mix: queued events with and without payload (some
 *                 with the IOCTL-to-others bit), keyed events from no reader, requests with fresh
 *                 keys and cancels of some of them, releases of buffers not held
 *   streamer      1: a thread that posts stream events and predicts each result code
 *   answers       per Read with a request key, post this many answers (every other one with a
 *                 payload), from the Read's thread
 *   keepPercent   keep this share of delivered payloads; a thread of the plug-in releases them
 *                 at random, after checking they still hold what was posted
 *   holdForever   never release kept buffers, not even in Close
 *   seed          varies the random choices
 * Every thread the plug-in starts is joined in Unload. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tiloserver/tilo_plugin.h>

#include "stress_board.h"

#define EXPORT __attribute__((visibility("default")))
#define MAX_THREADS 16
#define MAX_KEPT 4096
#define MAX_PAYLOAD 300
#define MAX_FOLLOWING 766

typedef struct Config {
  uint64_t board;
  uint32_t index, id, mask[TILO_INTEREST_MASK_COUNT], acceptsRead, acceptsWrite;
  uint32_t posters, streamer, answers, keepPercent, holdForever, seed;
} Config;

typedef struct Kept {
  const uint8_t* data;
  uint32_t size;
  StressBody body;
} Kept;

static Config g_config;
static StressBoard* g_board;
static CoreCallbackFunc g_callback;
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static Kept g_kept[MAX_KEPT]; /* guarded by g_mutex */
static int g_keptCount;       /* guarded by g_mutex */
static int g_unloading;       /* atomic builtins */
static pthread_t g_threads[MAX_THREADS];
static int g_threadCount;
/* Stream numbers unique in the process: every copy draws from the board's clock. */
static uint8_t g_static[16]; /* a buffer the core never saw */

static const uint32_t kClasses[] = {0x1, 0x3, 0x10, 0x01000002, 0x00800001, 0x80000004, 0x7};
static const uint32_t kTypes[] = {0x1, 0x2, 0x4, 0x6, 0x102, 0x100, 0x400, 0x80};
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

static uint64_t tick(void) {
  return __atomic_fetch_add(&g_board->clock, 1, __ATOMIC_SEQ_CST);
}
static int quiet(void) {
  return __atomic_load_n(&g_board->quiet, __ATOMIC_SEQ_CST);
}
static int unloading(void) {
  return __atomic_load_n(&g_unloading, __ATOMIC_SEQ_CST);
}
static void active(int delta) {
  __atomic_add_fetch(&g_board->active, (uint32_t)delta, __ATOMIC_SEQ_CST);
}

static uint32_t next_random(uint64_t* state) {
  *state ^= *state << 13;
  *state ^= *state >> 7;
  *state ^= *state << 17;
  return (uint32_t)(*state >> 16);
}

static void pause_us(long us) {
  struct timespec t = {0, us * 1000L};
  nanosleep(&t, NULL);
}

/* The payload of a post, when it has one: the post's body head, then bytes that follow from its
 * seed. Carrying the head lets an IOCTL delivery, which has no body, name its event too. */
static uint32_t payload_size(uint32_t seed) {
  return seed % 4 == 0 ? 0 : (uint32_t)sizeof(StressBody) + seed % (MAX_PAYLOAD - 16);
}
static uint8_t pattern(uint32_t seed, uint32_t i) {
  return (uint8_t)(seed * 31u + i * 7u);
}
static void fill_payload(uint8_t* out, const StressBody* body) {
  uint32_t size = payload_size(body->payloadSeed);
  if (size == 0) {
    return;
  }
  memcpy(out, body, sizeof *body);
  for (uint32_t i = sizeof *body; i < size; ++i) {
    out[i] = pattern(body->payloadSeed, i);
  }
}
/* True when `data` is exactly the payload posted with `body`. */
static int payload_holds(const void* data, uint32_t size, const StressBody* body) {
  if (size != payload_size(body->payloadSeed) || (size == 0) != (data == NULL)) {
    return 0;
  }
  if (size == 0) {
    return 1;
  }
  if (memcmp(data, body, sizeof *body) != 0) {
    return 0;
  }
  for (uint32_t i = sizeof *body; i < size; ++i) {
    if (((const uint8_t*)data)[i] != pattern(body->payloadSeed, i)) {
      return 0;
    }
  }
  return 1;
}

static void note(StressNote* n) {
  n->plugin = g_config.index;
  g_board->note(g_board->context, n);
}

/* Posts one event and notes it with its result. `body` may be null. */
static int32_t post(uint32_t postKind, uint32_t sender, uint32_t type, uint32_t eventClass,
                    uint32_t key, uint32_t stream, uint32_t seq, uint32_t payloadSeed,
                    int sequenceStart, int32_t expected) {
  CoreEvent event;
  TiloEventInit(&event, sender, type, eventClass, NULL, 0, key);
  StressBody body = {STRESS_MAGIC, stream, seq, payloadSeed};
  memcpy(event.fields.body, &body, sizeof body);
  event.fields.body[TILO_SEQUENCE_START_INDEX] = (uint8_t)sequenceStart;
  uint8_t payload[MAX_PAYLOAD];
  fill_payload(payload, &body);
  if (payload_size(payloadSeed) > 0) {
    event.fields.data = payload;
    event.fields.dataSize = payload_size(payloadSeed);
  }
  CoreEventResult result = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
  StressNote n;
  memset(&n, 0, sizeof n);
  n.began = tick();
  g_callback(&event, &result);
  n.ended = tick();
  n.kind = STRESS_POSTED;
  n.postKind = postKind;
  n.stream = stream;
  n.seq = seq;
  n.sender = sender;
  n.type = type;
  n.eventClass = eventClass;
  n.key = key;
  n.result = result.resultCode;
  n.expected = expected;
  n.dataSize = event.fields.dataSize;
  note(&n);
  return result.resultCode;
}

static void release(const void* data, uint32_t holder) {
  CoreEvent event;
  TiloEventInit(&event, holder, TILO_TYPE_RELEASE, 0, data, 0, 0);
  CoreEventResult result = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
  StressNote n;
  memset(&n, 0, sizeof n);
  n.began = tick();
  g_callback(&event, &result);
  n.ended = tick();
  n.kind = STRESS_POSTED;
  n.postKind = STRESS_RELEASE;
  n.sender = holder;
  n.type = TILO_TYPE_RELEASE;
  n.result = result.resultCode;
  note(&n);
}

static void corrupt(const char* what) {
  StressNote n;
  memset(&n, 0, sizeof n);
  n.kind = STRESS_CORRUPT;
  n.key = (uint32_t)what[0];
  note(&n);
}

/* Gives up a kept buffer after checking it still holds what its poster wrote. */
static void release_kept(Kept kept) {
  if (!payload_holds(kept.data, kept.size, &kept.body)) {
    corrupt("kept");
  }
  __atomic_sub_fetch(&g_board->kept, 1, __ATOMIC_SEQ_CST);
  release(kept.data, g_config.id);
}

/* Releases every kept buffer (`all`), or each with a chance of one in four. */
static void release_random(uint64_t* random, int all) {
  Kept chosen[MAX_KEPT];
  int count = 0;
  pthread_mutex_lock(&g_mutex);
  for (int i = 0; i < g_keptCount;) {
    if (all || next_random(random) % 4 == 0) {
      chosen[count++] = g_kept[i];
      g_kept[i] = g_kept[--g_keptCount];
    } else {
      ++i;
    }
  }
  pthread_mutex_unlock(&g_mutex);
  for (int i = 0; i < count; ++i) {
    release_kept(chosen[i]);
  }
}

static uint32_t new_stream(void) {
  return (uint32_t)tick() + 1;
}

static void* poster(void* unused) {
  (void)unused;
  uint32_t stream = new_stream();
  uint64_t random = ((uint64_t)stream << 32) ^ g_config.seed ^ 0x9E3779B97F4A7C15ull;
  uint32_t seq = 0;
  active(1);
  while (!unloading() && !quiet()) {
    uint32_t choice = next_random(&random) % 100;
    uint32_t eventClass = kClasses[next_random(&random) % COUNT(kClasses)];
    uint32_t type = kTypes[next_random(&random) % COUNT(kTypes)];
    uint32_t seed = next_random(&random);
    if (choice < 80) {
      if ((type & TILO_TYPE_SELECTOR_0) && (eventClass & TILO_EVENT_CLASS_STREAM)) {
        type = 0x2; /* a stream event belongs to the streamer */
      }
      if (type & TILO_TYPE_IOCTL_TO_OTHERS) {
        seed |= 1; /* IOCTL receivers know the event by its payload */
      }
      post(STRESS_QUEUED, g_config.id, type, eventClass, 0, stream, ++seq, seed, 0, 0);
    } else if (choice < 85) {
      post(STRESS_STRAY_ANSWER, g_config.id, 0x2, eventClass, 0x7F000000u | seed, stream, ++seq,
           seed, 0, TILO_RESULT_REFUSED);
    } else if (choice < 88 && __atomic_load_n(&g_board->reading, __ATOMIC_SEQ_CST) < 32) {
      uint32_t key = 0x10000000u + (uint32_t)tick(); /* never used twice */
      type &= 0x6;
      post(STRESS_REQUEST, TILO_NO_SENDER, type ? type : 0x2, eventClass, key, stream, ++seq, key,
           0, 0);
      if (next_random(&random) % 3 == 0) {
        if (next_random(&random) % 2 == 0) {
          pause_us(next_random(&random) % 2000);
        }
        post(STRESS_CANCEL, TILO_NO_SENDER, TILO_TYPE_CANCEL, 0, key, stream, ++seq, 0, 0, 0);
      }
    } else if (choice < 94) {
      release(g_static, g_config.id);
    } else if (choice < 97) {
      release(NULL, g_config.id);
    } else {
      /* A real buffer some copy keeps, released in the name of a plug-in that is not loaded. */
      pthread_mutex_lock(&g_mutex);
      const void* data = g_keptCount > 0 ? g_kept[0].data : NULL;
      if (data != NULL) {
        release(data, 0x7FFF0000u + g_config.index);
      }
      pthread_mutex_unlock(&g_mutex);
    }
    pause_us(50);
  }
  active(-1);
  return NULL;
}

static void* streamer(void* unused) {
  (void)unused;
  uint32_t stream = new_stream();
  uint64_t random = ((uint64_t)stream << 32) ^ g_config.seed ^ 0x5851F42D4C957F2Dull;
  uint32_t seq = 0;
  int open = 0;
  uint32_t following = 0;
  active(1);
  while (!unloading() && !quiet()) {
    uint32_t r = next_random(&random);
    int start = open ? r % 1000 == 0 : r % 2 == 0;
    int32_t expected;
    if (start) {
      expected = TILO_RESULT_DONE;
    } else if (!open) {
      expected = TILO_RESULT_NO_SEQUENCE;
    } else if (following >= MAX_FOLLOWING) {
      expected = TILO_RESULT_SEQUENCE_FULL;
    } else {
      expected = TILO_RESULT_DONE;
    }
    uint32_t seed = (r & 0x100) != 0 || r % 8 == 0 ? next_random(&random) | 1 : 0;
    int32_t code = post(STRESS_STREAM, g_config.id, TILO_TYPE_SELECTOR_0 | (r & 0x100),
                        TILO_EVENT_CLASS_STREAM | 0x2, 0, stream, ++seq, seed, start, expected);
    if (code == TILO_RESULT_DONE) {
      following = start ? 0 : following + 1;
      open = 1;
    } else if (code == TILO_RESULT_SEQUENCE_FULL || code == TILO_RESULT_NO_SEQUENCE ||
               code == TILO_RESULT_NO_MEMORY) {
      open = 0;
    }
    pause_us(50);
  }
  active(-1);
  return NULL;
}

static void* releaser(void* unused) {
  (void)unused;
  uint64_t random = 0xA5A5A5A5u ^ ((uint64_t)g_config.seed << 20) ^ g_config.index;
  while (!unloading()) {
    release_random(&random, 0);
    pause_us(500);
  }
  return NULL;
}

static void start_thread(void* (*body)(void*)) {
  if (g_threadCount < MAX_THREADS &&
      pthread_create(&g_threads[g_threadCount], NULL, body, NULL) == 0) {
    ++g_threadCount;
  }
}

/* One setting as a number (decimal or 0x-hex); 0 when the key is absent. */
static uint64_t setting(const char* key) {
  const char* text = tilo_config(key);
  return text != NULL ? strtoull(text, NULL, 0) : 0;
}

static void configure(void) {
  char mask[8];
  for (int i = 0; i < TILO_INTEREST_MASK_COUNT; ++i) {
    snprintf(mask, sizeof mask, "mask%d", i);
    g_config.mask[i] = (uint32_t)setting(mask);
  }
  g_config.board = setting("board");
#define KEY(name) g_config.name = (uint32_t)setting(#name)
  KEY(index);
  KEY(id);
  KEY(acceptsRead);
  KEY(acceptsWrite);
  KEY(posters);
  KEY(streamer);
  KEY(answers);
  KEY(keepPercent);
  KEY(holdForever);
  KEY(seed);
#undef KEY
}

EXPORT int32_t Load(const LoadArgs* args, PluginInfo* info) {
  configure();
  g_board = (StressBoard*)(uintptr_t)g_config.board;
  g_callback = args->callback;
  info->pluginId = g_config.id;
  memcpy(info->interestMask, g_config.mask, sizeof g_config.mask);
  info->acceptsRead = (uint8_t)g_config.acceptsRead;
  info->acceptsWrite = (uint8_t)g_config.acceptsWrite;
  return g_board != NULL ? 0 : 1;
}

EXPORT int32_t Open(const OpenArgs* args, OpenResult* result) {
  (void)args;
  (void)result;
  for (uint32_t i = 0; i < g_config.posters; ++i) {
    start_thread(poster);
  }
  if (g_config.streamer) {
    start_thread(streamer);
  }
  if (g_config.keepPercent && !g_config.holdForever) {
    start_thread(releaser);
  }
  return 0;
}

EXPORT int32_t Close(const CloseArgs* args, CloseResult* result) {
  (void)args;
  (void)result;
  if (!g_config.holdForever) {
    uint64_t random = 1;
    release_random(&random, 1);
  }
  return 0;
}

EXPORT int32_t Unload(const UnloadArgs* args, UnloadResult* result) {
  (void)args;
  (void)result;
  __atomic_store_n(&g_unloading, 1, __ATOMIC_SEQ_CST);
  for (int i = 0; i < g_threadCount; ++i) {
    pthread_join(g_threads[i], NULL);
  }
  g_threadCount = 0;
  return 0;
}

/* A delivery through Write or IOCTL code 2: noted, checked, perhaps kept. `fields` is null for an
 * IOCTL, whose event is named by the head of its payload. */
static uint32_t receive(const void* data, uint32_t dataSize, const CoreEventFields* fields,
                        uint32_t via) {
  StressBody body;
  if (fields != NULL) {
    memcpy(&body, fields->body, sizeof body);
  } else if (data != NULL && dataSize >= sizeof body) {
    memcpy(&body, data, sizeof body);
  } else {
    return 0;
  }
  if (body.magic != STRESS_MAGIC) {
    return 0; /* the core's own notices */
  }
  StressNote n;
  memset(&n, 0, sizeof n);
  n.kind = payload_holds(data, dataSize, &body) ? STRESS_RECEIVED : STRESS_CORRUPT;
  n.stream = body.stream;
  n.seq = body.seq;
  n.sender = fields != NULL ? fields->senderId : 0;
  n.via = via;
  note(&n);
  if (data == NULL) {
    return 0;
  }
  uint64_t random = ((uint64_t)body.stream << 32 | body.seq) ^ g_config.seed ^ g_config.index;
  next_random(&random);
  uint32_t r = next_random(&random) % 100;
  if (r < g_config.keepPercent) {
    pthread_mutex_lock(&g_mutex);
    int room = g_keptCount < MAX_KEPT;
    if (room) {
      Kept kept = {(const uint8_t*)data, dataSize, body};
      g_kept[g_keptCount++] = kept;
      __atomic_add_fetch(&g_board->kept, 1, __ATOMIC_SEQ_CST);
    }
    pthread_mutex_unlock(&g_mutex);
    return (uint32_t)room;
  }
  if (r >= 98) {
    /* Gives up the hold now, then once more: the second release (and the core's own after the
     * call) find nothing to release. The core's hold keeps the buffer alive meanwhile. */
    release(data, g_config.id);
    release(data, g_config.id);
    if (!payload_holds(data, dataSize, &body)) {
      corrupt("double");
    }
  }
  return 0;
}

EXPORT int32_t Write(const WriteArgs* args, WriteResult* result) {
  const CoreEventFields* f = &args->fields;
  result->keep = receive(f->data, f->dataSize, f, STRESS_VIA_WRITE);
  return 0;
}

EXPORT int32_t IOCTL(const IoctlArgs* args, IoctlResult* result) {
  if (args->code == TILO_IOCTL_EVENT) {
    result->keep = receive(args->data, args->dataSize, NULL, STRESS_VIA_IOCTL);
  }
  return 0;
}

EXPORT int32_t Read(const ReadArgs* args, ReadResult* result) {
  (void)result;
  if (args->requestKey == 0) {
    return 0; /* the call at start */
  }
  active(1);
  __atomic_add_fetch(&g_board->reading, 1, __ATOMIC_SEQ_CST);
  StressNote n;
  memset(&n, 0, sizeof n);
  StressBody body = {0, 0, 0, args->requestKey};
  if (args->data != NULL && args->dataSize >= sizeof body) {
    memcpy(&body, args->data, sizeof body);
  }
  n.kind = body.payloadSeed == args->requestKey && payload_holds(args->data, args->dataSize, &body)
               ? STRESS_READ
               : STRESS_CORRUPT;
  n.key = args->requestKey;
  note(&n);
  uint32_t stream = new_stream();
  for (uint32_t i = 0; i < g_config.answers; ++i) {
    uint32_t seed = i % 2 == 0 ? (args->requestKey | 1u) : 0;
    post(STRESS_ANSWER, g_config.id, 0x2, 0x3, args->requestKey, stream, i + 1, seed, 0, 0);
  }
  __atomic_sub_fetch(&g_board->reading, 1, __ATOMIC_SEQ_CST);
  active(-1);
  return 0;
}
