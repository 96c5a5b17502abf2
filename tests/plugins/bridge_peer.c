/* A test plug-in that plays a user's plug-in on one host of a multi-host test.
 *
 * It takes commands, one per line, from the named pipe "peer.cmd" in its directory (the test
 * makes the pipe), and appends one line per event delivered to it to "peer.log" there, in the
 * form tests/support/probe_log.h reads:
 *
 *   <file> write sender=0x.. type=0x.. class=0x.. key=<n> size=<n> sum=0x.. body=0x.. text=..
 *        at=<ns>
 *
 * where sum and body are the 64-bit FNV-1a hashes of the payload and of the 152 body bytes, text
 * the payload when it is short printable text, and at the monotonic clock (shared by every
 * process of the machine) when the event was delivered.
 *
 * Commands:
 *   post <count> <size> <seed> <class>   posts `count` events of type selector 1 and class
 *                                        `class`; event i carries PeerBytes(size, seed + i) as
 *                                        payload and body byte j = seed + i + j
 *   number <count> <first> <class>       posts `count` events of type selector 1 and class
 *                                        `class` whose payloads are the decimal numbers
 *                                        first, first + 1, ... (logged as text=<number>)
 *   stamp <count> <first> <class> <sel>  as number, with type selector `sel`, and each payload
 *                                        "<number>@<ns>": the monotonic clock at its post;
 *                                        then logs "peer posted first=.. count=.. refused=.."
 *   request <key>                        posts a request (selector 0, class 0x20, payload
 *                                        "question") with request key `key`
 * A Read with a request key answers it with one event (selector 1, class 0x30) whose payload is
 * "answer-<process id>".
 *
 * ID 0x50; masks 1 and 2 admit every class (it sees every selector-1 and selector-2 event of its
 * host), mask 0 every request. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <tiloserver/tilo_plugin.h>

#define PEER_ID 0x50u

static CoreCallbackFunc g_callback;
static char g_dir[4096];
static pthread_t g_reader;
static int g_readerRunning;
static int g_stop; /* written before the join, read by the reader: __atomic */

static uint64_t fnv(const void* data, size_t size) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) {
    hash = (hash ^ ((const unsigned char*)data)[i]) * 1099511628211ull;
  }
  return hash;
}

static void log_line(const char* line) {
  char path[4200];
  snprintf(path, sizeof path, "%s/peer.log", g_dir);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t ignored = write(fd, line, strlen(line));
    (void)ignored;
    close(fd);
  }
}

static int32_t post(uint32_t sender, uint32_t type, uint32_t eventClass, const void* data,
                    uint32_t size, uint32_t key, const uint8_t* body) {
  CoreEvent event;
  TiloEventInit(&event, sender, type, eventClass, data, size, key);
  if (body != NULL) {
    memcpy(event.fields.body, body, TILO_EVENT_BODY_SIZE);
  }
  CoreEventResult result = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 0};
  g_callback(&event, &result);
  return result.resultCode;
}

static void post_events(unsigned count, unsigned size, unsigned seed, uint32_t eventClass) {
  unsigned char* payload = malloc(size > 0 ? size : 1);
  for (unsigned i = 0; i < count; ++i) {
    uint8_t body[TILO_EVENT_BODY_SIZE];
    for (unsigned j = 0; j < size; ++j) {
      payload[j] = (unsigned char)((seed + i) * 31u + j * 7u);
    }
    for (unsigned j = 0; j < TILO_EVENT_BODY_SIZE; ++j) {
      body[j] = (uint8_t)(seed + i + j);
    }
    int32_t code =
        post(PEER_ID, TILO_TYPE_SELECTOR_1, eventClass, size > 0 ? payload : NULL, size, 0, body);
    if (code != TILO_RESULT_DONE) {
      char line[128];
      snprintf(line, sizeof line, "peer refused code=%d\n", code);
      log_line(line);
    }
  }
  free(payload);
}

static unsigned long long monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (unsigned long long)now.tv_sec * 1000000000ull + (unsigned long long)now.tv_nsec;
}

/* Posts numbered events, each tried again while the queue is full: every number must go, in
 * order. Returns how many were refused all the same. */
static unsigned post_numbers(unsigned count, unsigned first, uint32_t eventClass, uint32_t type,
                             int stamped) {
  unsigned refused = 0;
  for (unsigned i = 0; i < count; ++i) {
    char text[40];
    int n = stamped ? snprintf(text, sizeof text, "%u@%llu", first + i, monotonic_ns())
                    : snprintf(text, sizeof text, "%u", first + i);
    int32_t code = post(PEER_ID, type, eventClass, text, (uint32_t)n, 0, NULL);
    for (int tries = 0; code == TILO_RESULT_NO_MEMORY && tries < 5000; ++tries) {
      usleep(1000);
      code = post(PEER_ID, type, eventClass, text, (uint32_t)n, 0, NULL);
    }
    if (code != TILO_RESULT_DONE) {
      char line[128];
      snprintf(line, sizeof line, "peer refused code=%d\n", code);
      log_line(line);
      ++refused;
    }
  }
  return refused;
}

static void run_command(const char* command) {
  unsigned count, size, seed, eventClass, key, selector;
  if (sscanf(command, "post %u %u %u %i", &count, &size, &seed, &eventClass) == 4) {
    post_events(count, size, seed, eventClass);
  } else if (sscanf(command, "number %u %u %i", &count, &seed, &eventClass) == 3) {
    post_numbers(count, seed, eventClass, TILO_TYPE_SELECTOR_1, 0);
  } else if (sscanf(command, "stamp %u %u %i %u", &count, &seed, &eventClass, &selector) == 4) {
    unsigned refused = post_numbers(count, seed, eventClass, TILO_TYPE_SELECTOR(selector & 7u), 1);
    char line[160];
    snprintf(line, sizeof line, "peer posted class=0x%x first=%u count=%u refused=%u\n", eventClass,
             seed, count, refused);
    log_line(line);
  } else if (sscanf(command, "request %u", &key) == 1) {
    post(TILO_NO_SENDER, TILO_TYPE_SELECTOR_0, 0x20, "question", 8, key, NULL);
  }
}

static void* reader(void* unused) {
  (void)unused;
  char path[4200];
  snprintf(path, sizeof path, "%s/peer.cmd", g_dir);
  int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  char buffer[4096];
  size_t used = 0;
  while (fd >= 0 && !__atomic_load_n(&g_stop, __ATOMIC_ACQUIRE)) {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 50) != 1) {
      continue;
    }
    ssize_t n = read(fd, buffer + used, sizeof buffer - 1 - used);
    if (n <= 0) {
      continue;
    }
    used += (size_t)n;
    buffer[used] = '\0';
    char* line = buffer;
    char* end;
    while ((end = strchr(line, '\n')) != NULL) {
      *end = '\0';
      run_command(line);
      line = end + 1;
    }
    used = (size_t)(buffer + used - line);
    memmove(buffer, line, used);
  }
  if (fd >= 0) {
    close(fd);
  }
  return NULL;
}

TILO_PLUGIN_EXPORT int32_t Load(const LoadArgs* args, PluginInfo* info) {
  Dl_info self;
  if (dladdr((void*)Load, &self) == 0 || self.dli_fname == NULL) {
    return 1;
  }
  snprintf(g_dir, sizeof g_dir, "%s", self.dli_fname);
  char* slash = strrchr(g_dir, '/');
  if (slash != NULL) {
    *slash = '\0';
  }
  g_callback = args->callback;
  info->pluginId = PEER_ID;
  info->interestMask[0] = 0xffffffffu;
  info->interestMask[1] = 0xffffffffu;
  info->interestMask[2] = 0xffffffffu;
  info->acceptsRead = 1;
  info->acceptsWrite = 1;
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Open(const OpenArgs* args, OpenResult* result) {
  (void)args;
  (void)result;
  g_readerRunning = pthread_create(&g_reader, NULL, reader, NULL) == 0;
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Write(const WriteArgs* args, WriteResult* result) {
  (void)result;
  const CoreEventFields* f = &args->fields;
  char text[40] = "-";
  if (f->data != NULL && f->dataSize < sizeof text) {
    memcpy(text, f->data, f->dataSize);
    text[f->dataSize] = '\0';
    for (char* c = text; *c != '\0'; ++c) {
      if (*c <= ' ' || *c >= 127) {
        *c = '_';
      }
    }
  }
  char line[512];
  snprintf(line, sizeof line,
           "peer write sender=0x%x type=0x%x class=0x%x key=%u size=%u sum=0x%016llx "
           "body=0x%016llx text=%s at=%llu\n",
           f->senderId, f->type, f->eventClass, f->requestKey, f->dataSize,
           (unsigned long long)fnv(f->data, f->data != NULL ? f->dataSize : 0),
           (unsigned long long)fnv(f->body, TILO_EVENT_BODY_SIZE), text, monotonic_ns());
  log_line(line);
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Read(const ReadArgs* args, ReadResult* result) {
  (void)result;
  if (args->requestKey != 0) {
    char answer[64];
    int n = snprintf(answer, sizeof answer, "answer-%d", (int)getpid());
    post(PEER_ID, TILO_TYPE_SELECTOR_1, 0x30, answer, (uint32_t)n, args->requestKey, NULL);
  }
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Close(const CloseArgs* args, CloseResult* result) {
  (void)args;
  (void)result;
  __atomic_store_n(&g_stop, 1, __ATOMIC_RELEASE);
  if (g_readerRunning) {
    pthread_join(g_reader, NULL);
    g_readerRunning = 0;
  }
  return 0;
}
