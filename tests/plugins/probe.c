/* A configurable test plug-in that records what the core does to it.
 *
 * One binary plays many roles: tests copy it into a plug-in directory under any name and give the
 * copy its settings file ("<name>.conf" beside it, read through tilo_config; numbers in decimal
 * or 0x-hex). Every
 * copy appends one line per call it receives to the shared file "probe.log" in the same
 * directory, prefixed by its own file name, so the order of calls across plug-ins is kept:
 *
 *   <file> <what> tid=<thread id> main=<1 when on the process's main thread> key=value ...
 *
 * Settings (all optional, default 0):
 *   id, mask0..mask8, loadIoctl, acceptsRead, acceptsWrite   what Load reports
 *   loadReturn, loadError, loadDelayMs, openReturn           answers of Load and Open
 *   unloadReturn               what Unload returns (Close always returns 7)
 *   openCrash                  Open writes through a null pointer: the process dies of SIGSEGV
 *   writeKeep, ioctlKeep       keep holds on what Write / IOCTL code 2 deliver, up to 64 at a
 *                              time (released in Close unless holdForever is set)
 *   holdForever                never release kept buffers
 *   loadIoctlDelayMs           time the load-time IOCTL call takes
 *   writeDelayMs               time each Write takes
 *   writeHeld                  a Write waits while the file "<name>.hold" exists beside the
 *                              plug-in (looked for every 10 ms), then logs "write-unheld"
 *   bounceType, bounceClass    on the first Write, post an event of this type and class
 *                              (from inside Write) carrying the text "bounce"
 *   readAnswers                inside a Read with a request key, post this many answers (type
 *                              answerType, class answerClass) with payload "answer-<i>", after
 *                              waiting answerDelayMs
 *   readBlocks                 a Read waits until the plug-in is closed
 *                              (every "read" line says whether Close had begun: afterClose=1)
 *   closeWaitsForReads         Close returns only once every Read call of the plug-in has
 *                              returned (as a plug-in that joins its reader threads), then logs
 *                              "close-end"
 *   poster                     from Open until Unload, a thread of the plug-in's own posts this
 *                              many events with the payload "spam" every millisecond, and logs the
 *                              result of its post once Unload has begun ("late-post")
 *   posterNoPause              the poster posts without pause, counts the results and logs
 *                              them once Unload has begun ("poster-end accepted=.. refused=..
 *                              full=..": answered 0, 1, and anything else)
 *   countWrites                Write logs nothing and only counts; Close logs the count
 *                              ("write-count n=..") and the Writes after it are counted in
 *                              Unload's "write-count-late n=.."
 *   closeRequest               Close posts a request (type 0x02, class 1, key 77, payload
 *                              "from-close") and logs its result ("close-request result=..")
 *   streamer                   from Open until Unload, a thread of the plug-in's own posts a
 *                              stream event every 20 ms (a sequence start whenever the previous
 *                              one was refused) and logs each change of result ("stream")
 *   hogMb, hogMs               in Open, a thread allocates hogMb MiB (never touched), holds them
 *                              for hogMs, frees them and logs "hog-freed"
 *
 * Built twice: with every entry, and with PROBE_LOAD_ONLY for a plug-in that exports only Load.
 * Tests reach a loaded copy through dlopen of the same path and call probe_post to post from
 * the test's own thread as if from one of the plug-in's threads. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <tiloserver/tilo_plugin.h>

#define EXPORT __attribute__((visibility("default")))
#define MAX_KEPT 64

typedef struct Config {
  uint32_t id, mask[TILO_INTEREST_MASK_COUNT];
  uint32_t loadIoctl, acceptsRead, acceptsWrite;
  int32_t loadReturn, loadError, openReturn, unloadReturn;
  uint32_t loadDelayMs, writeKeep, ioctlKeep, holdForever, writeDelayMs, writeHeld;
  uint32_t bounceType, bounceClass, loadIoctlDelayMs;
  uint32_t readAnswers, answerType, answerClass, answerDelayMs, readBlocks, poster, streamer, hogMb,
      hogMs, openCrash, closeWaitsForReads, posterNoPause, countWrites, closeRequest;
} Config;

static Config g_config;
static CoreCallbackFunc g_callback;
static char g_name[256];
static char g_logPath[4096];
static char g_holdPath[4200];
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_closed;                 /* guarded by g_mutex */
static int g_closeBegan;             /* guarded by g_mutex */
static int g_unloaded;               /* guarded by g_mutex */
static int g_bounced;                /* guarded by g_mutex */
static int g_readsRunning;           /* guarded by g_mutex */
static const void* g_kept[MAX_KEPT]; /* guarded by g_mutex */
static int g_keptCount;              /* guarded by g_mutex */
static pthread_t g_poster;
static int g_posterRunning;
static unsigned long g_writesCounted; /* atomic builtins: the delivery thread counts */
static pthread_t g_streamer;
static int g_streamerRunning;
static pthread_t g_hog;
static int g_hogRunning;

static void sleep_ms(uint32_t ms) {
  struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static void record(const char* format, ...) {
  char line[8192];
  int n = snprintf(line, sizeof line, "%s ", g_name);
  n += snprintf(line + n, sizeof line - (size_t)n, "tid=%ld main=%d ", (long)syscall(SYS_gettid),
                (long)syscall(SYS_gettid) == (long)getpid());
  va_list args;
  va_start(args, format);
  n += vsnprintf(line + n, sizeof line - (size_t)n, format, args);
  va_end(args);
  if (n > (int)sizeof line - 2) {
    n = (int)sizeof line - 2;
  }
  line[n++] = '\n';
  int fd = open(g_logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t ignored = write(fd, line, (size_t)n);
    (void)ignored;
    close(fd);
  }
}

/* The payload as printable text, for the log. */
/* FNV-1a over the whole event body: a receiver's line shows whether every body byte arrived. */
EXPORT uint32_t probe_body_hash(const uint8_t* body, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) {
    hash = (hash ^ body[i]) * 16777619u;
  }
  return hash;
}

static const char* text_of(const void* data, uint32_t size, char* out, size_t room) {
  size_t n = 0;
  if (data != NULL) {
    for (uint32_t i = 0; i < size && n + 1 < room; ++i) {
      char c = ((const char*)data)[i];
      out[n++] = (c > ' ' && c < 127) ? c : '_';
    }
  }
  out[n] = '\0';
  return n > 0 ? out : "-";
}

/* One setting as a number (decimal or 0x-hex); the value stays as it is when the key is absent. */
static void setting(const char* key, uint32_t* value) {
  const char* text = tilo_config(key);
  if (text != NULL) {
    *value = (uint32_t)strtoll(text, NULL, 0);
  }
}

static void configure(void) {
  char mask[8];
  for (int i = 0; i < TILO_INTEREST_MASK_COUNT; ++i) {
    snprintf(mask, sizeof mask, "mask%d", i);
    setting(mask, &g_config.mask[i]);
  }
#define KEY(name) setting(#name, (uint32_t*)&g_config.name)
  KEY(id);
  KEY(loadIoctl);
  KEY(acceptsRead);
  KEY(acceptsWrite);
  KEY(loadReturn);
  KEY(loadError);
  KEY(openReturn);
  KEY(unloadReturn);
  KEY(openCrash);
  KEY(loadDelayMs);
  KEY(writeKeep);
  KEY(ioctlKeep);
  KEY(holdForever);
  KEY(writeDelayMs);
  KEY(writeHeld);
  KEY(bounceType);
  KEY(bounceClass);
  KEY(loadIoctlDelayMs);
  KEY(readAnswers);
  KEY(answerType);
  KEY(answerClass);
  KEY(answerDelayMs);
  KEY(readBlocks);
  KEY(poster);
  KEY(posterNoPause);
  KEY(countWrites);
  KEY(closeRequest);
  KEY(streamer);
  KEY(hogMb);
  KEY(hogMs);
  KEY(closeWaitsForReads);
#undef KEY
}

static int32_t post(uint32_t sender, uint32_t key, uint32_t type, uint32_t eventClass,
                    const char* text) {
  CoreEvent event;
  TiloEventInit(&event, sender, type, eventClass, text, text != NULL ? (uint32_t)strlen(text) : 0,
                key);
  CoreEventResult result = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
  g_callback(&event, &result);
  return result.resultCode;
}

/* Records a buffer to keep; false (do not keep it) when the record is full. */
static int keep(const void* data) {
  pthread_mutex_lock(&g_mutex);
  int room = g_keptCount < MAX_KEPT;
  if (room) {
    g_kept[g_keptCount++] = data;
  }
  pthread_mutex_unlock(&g_mutex);
  return room;
}

/* Posts the release of every buffer kept so far. */
EXPORT void probe_release_all(void) {
  pthread_mutex_lock(&g_mutex);
  int count = g_keptCount;
  const void* kept[MAX_KEPT];
  memcpy(kept, g_kept, sizeof kept);
  g_keptCount = 0;
  pthread_mutex_unlock(&g_mutex);
  for (int i = 0; i < count; ++i) {
    CoreEvent event;
    TiloEventInit(&event, g_config.id, TILO_TYPE_RELEASE, 0, kept[i], 0, 0);
    CoreEventResult result = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
    g_callback(&event, &result);
    record("release data=%p result=%d", kept[i], result.resultCode);
  }
}

/* Posts `event` through the core's callback from the calling thread. */
EXPORT int32_t probe_post(const CoreEvent* event, CoreEventResult* result) {
  return g_callback(event, result);
}

static void* post_until_unload(void* unused) {
  (void)unused;
  unsigned long accepted = 0, refused = 0, full = 0;
  for (;;) {
    pthread_mutex_lock(&g_mutex);
    int unloaded = g_unloaded;
    pthread_mutex_unlock(&g_mutex);
    int32_t code = TILO_RESULT_DONE;
    for (uint32_t n = 0; n < (g_config.poster > 0 ? g_config.poster : 1); ++n) {
      code = post(g_config.id, 0, TILO_TYPE_SELECTOR_1, 1, "spam");
      accepted += code == TILO_RESULT_DONE;
      refused += code == TILO_RESULT_REFUSED;
      full += code != TILO_RESULT_DONE && code != TILO_RESULT_REFUSED;
      if (unloaded) {
        break;
      }
    }
    if (unloaded) {
      /* Unload comes after every plug-in's Close, once the core has stopped accepting posts. */
      record("late-post result=%d", code);
      if (g_config.posterNoPause) {
        record("poster-end accepted=%lu refused=%lu full=%lu", accepted, refused, full);
      }
      return NULL;
    }
    if (!g_config.posterNoPause) {
      sleep_ms(1);
    }
  }
}

static int unloading(void) {
  pthread_mutex_lock(&g_mutex);
  int unloaded = g_unloaded;
  pthread_mutex_unlock(&g_mutex);
  return unloaded;
}

static void* stream_until_unload(void* unused) {
  (void)unused;
  int32_t last = 99;
  while (!unloading()) {
    CoreEvent event;
    TiloEventInit(&event, g_config.id, TILO_TYPE_SELECTOR_0, TILO_EVENT_CLASS_STREAM | 1, NULL, 0,
                  0);
    event.fields.body[TILO_SEQUENCE_START_INDEX] = last == TILO_RESULT_DONE ? 0 : 1;
    CoreEventResult result = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
    g_callback(&event, &result);
    if (result.resultCode != last) {
      record("stream result=%d", result.resultCode);
      last = result.resultCode;
    }
    sleep_ms(20);
  }
  return NULL;
}

static void* hog(void* unused) {
  (void)unused;
  void* block = malloc((size_t)g_config.hogMb << 20);
  /* Logging the address keeps the compiler from eliding an allocation nobody touches. */
  record("hog-allocated ok=%d at=%p", block != NULL, block);
  sleep_ms(g_config.hogMs);
  free(block);
  record("hog-freed");
  return NULL;
}

EXPORT int32_t Load(const LoadArgs* args, PluginInfo* info) {
  Dl_info self;
  if (dladdr((void*)Load, &self) != 0 && self.dli_fname != NULL) {
    const char* slash = strrchr(self.dli_fname, '/');
    snprintf(g_name, sizeof g_name, "%s", slash != NULL ? slash + 1 : self.dli_fname);
    snprintf(g_logPath, sizeof g_logPath, "%.*s/probe.log",
             slash != NULL ? (int)(slash - self.dli_fname) : 1,
             slash != NULL ? self.dli_fname : ".");
    snprintf(g_holdPath, sizeof g_holdPath, "%s.hold", self.dli_fname);
  }
  configure();
  g_callback = args->callback;
  sleep_ms(g_config.loadDelayMs);
  info->pluginId = g_config.id;
  memcpy(info->interestMask, g_config.mask, sizeof g_config.mask);
  info->loadIoctl = (uint8_t)g_config.loadIoctl;
  info->acceptsRead = (uint8_t)g_config.acceptsRead;
  info->acceptsWrite = (uint8_t)g_config.acceptsWrite;
  info->loadError = g_config.loadError;
  record("load size=%u version=%u core=%d callback=%d", args->size, args->version,
         args->core != NULL, args->callback != NULL);
  return g_config.loadReturn;
}

#ifndef PROBE_LOAD_ONLY

EXPORT int32_t Open(const OpenArgs* args, OpenResult* result) {
  (void)result;
  record("open size=%u", args->size);
  if (g_config.openCrash) {
    /* An unmapped address, not null: a sanitizer's null check would turn the crash into its own
     * report instead of the segmentation fault a real plug-in bug gives. */
    volatile uintptr_t address = 16;
    *(volatile int*)address = 1;
  }
  if (g_config.poster) {
    g_posterRunning = pthread_create(&g_poster, NULL, post_until_unload, NULL) == 0;
  }
  if (g_config.streamer) {
    g_streamerRunning = pthread_create(&g_streamer, NULL, stream_until_unload, NULL) == 0;
  }
  if (g_config.hogMb) {
    g_hogRunning = pthread_create(&g_hog, NULL, hog, NULL) == 0;
  }
  return g_config.openReturn;
}

EXPORT int32_t Close(const CloseArgs* args, CloseResult* result) {
  (void)result;
  pthread_mutex_lock(&g_mutex);
  g_closeBegan = 1;
  pthread_mutex_unlock(&g_mutex);
  record("close size=%u", args->size);
  if (g_config.countWrites) {
    record("write-count n=%lu", __atomic_exchange_n(&g_writesCounted, 0, __ATOMIC_RELAXED));
  }
  if (g_config.closeRequest) {
    record("close-request result=%d", post(TILO_NO_SENDER, 77, 0x02, 1, "from-close"));
  }
  if (!g_config.holdForever) {
    probe_release_all();
  }
  pthread_mutex_lock(&g_mutex);
  g_closed = 1;
  pthread_cond_broadcast(&g_changed);
  while (g_config.closeWaitsForReads && g_readsRunning > 0) {
    pthread_cond_wait(&g_changed, &g_mutex);
  }
  pthread_mutex_unlock(&g_mutex);
  if (g_config.closeWaitsForReads) {
    record("close-end");
  }
  return 7;
}

EXPORT int32_t Unload(const UnloadArgs* args, UnloadResult* result) {
  (void)result;
  pthread_mutex_lock(&g_mutex);
  g_unloaded = 1;
  pthread_mutex_unlock(&g_mutex);
  if (g_posterRunning) {
    pthread_join(g_poster, NULL);
  }
  if (g_streamerRunning) {
    pthread_join(g_streamer, NULL);
  }
  if (g_hogRunning) {
    pthread_join(g_hog, NULL);
  }
  if (g_config.countWrites) {
    record("write-count-late n=%lu", __atomic_load_n(&g_writesCounted, __ATOMIC_RELAXED));
  }
  record("unload size=%u", args->size);
  return g_config.unloadReturn;
}

EXPORT int32_t Read(const ReadArgs* args, ReadResult* result) {
  char text[256];
  pthread_mutex_lock(&g_mutex);
  ++g_readsRunning;
  int afterClose = g_closeBegan;
  pthread_mutex_unlock(&g_mutex);
  record("read size=%u key=%u dataSize=%u data=%p text=%s onCallThread=%u result=%u afterClose=%d",
         args->size, args->requestKey, args->dataSize, args->data,
         text_of(args->data, args->dataSize, text, sizeof text), args->onCallThread, result->size,
         afterClose);
  if (args->requestKey != 0) {
    sleep_ms(g_config.answerDelayMs);
    for (uint32_t i = 0; i < g_config.readAnswers; ++i) {
      char answer[32];
      snprintf(answer, sizeof answer, "answer-%u", i);
      int32_t code =
          post(g_config.id, args->requestKey, g_config.answerType, g_config.answerClass, answer);
      record("answer %u key=%u result=%d", i, args->requestKey, code);
    }
  }
  if (g_config.readBlocks) {
    pthread_mutex_lock(&g_mutex);
    while (!g_closed) {
      pthread_cond_wait(&g_changed, &g_mutex);
    }
    pthread_mutex_unlock(&g_mutex);
    record("read-unblocked key=%u", args->requestKey);
  }
  record("read-end key=%u", args->requestKey);
  pthread_mutex_lock(&g_mutex);
  --g_readsRunning;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_mutex);
  return 0;
}

EXPORT int32_t Write(const WriteArgs* args, WriteResult* result) {
  char text[256];
  const CoreEventFields* f = &args->fields;
  if (g_config.countWrites) {
    __atomic_add_fetch(&g_writesCounted, 1, __ATOMIC_RELAXED);
    return 0;
  }
  record(
      "write size=%u sender=0x%x key=%u type=0x%x class=0x%x dataSize=%u data=%p text=%s "
      "body0=%u bodyHash=0x%08x onCallThread=%u",
      args->size, f->senderId, f->requestKey, f->type, f->eventClass, f->dataSize, f->data,
      text_of(f->data, f->dataSize, text, sizeof text), f->body[0],
      probe_body_hash(f->body, sizeof f->body), args->onCallThread);
  sleep_ms(g_config.writeDelayMs);
  if (g_config.writeHeld && access(g_holdPath, F_OK) == 0) {
    while (access(g_holdPath, F_OK) == 0) {
      sleep_ms(10);
    }
    record("write-unheld");
  }
  if (g_config.writeKeep && f->data != NULL) {
    result->keep = (uint32_t)keep(f->data);
  }
  pthread_mutex_lock(&g_mutex);
  int bounce = g_config.bounceType != 0 && !g_bounced;
  g_bounced = 1;
  pthread_mutex_unlock(&g_mutex);
  if (bounce) {
    int32_t code = post(g_config.id, 0, g_config.bounceType, g_config.bounceClass, "bounce");
    record("bounced result=%d", code);
  }
  return 0;
}

EXPORT int32_t IOCTL(const IoctlArgs* args, IoctlResult* result) {
  if (args->code == TILO_IOCTL_LOAD) {
    record("load-ioctl size=%u paramSize=%u data=%p resultCode=%u", args->size, args->paramSize,
           args->data, result->code);
    sleep_ms(g_config.loadIoctlDelayMs);
    record("load-ioctl-end");
    return 0;
  }
  char text[4096];
  record("ioctl code=%u size=%u paramSize=%u dataSize=%u data=%p text=%s resultCode=%u", args->code,
         args->size, args->paramSize, args->dataSize, args->data,
         text_of(args->data, args->dataSize, text, sizeof text), result->code);
  if (g_config.ioctlKeep && args->data != NULL) {
    result->keep = (uint32_t)keep(args->data);
  }
  return 0;
}

EXPORT int32_t Seek(void* args, void* result) {
  (void)args;
  (void)result;
  record("seek");
  return 0;
}

#endif
