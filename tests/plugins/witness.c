/* A test plug-in for the loader's edge cases. It starts a thread of its own in Load (a plug-in may
 * post from Load on) that posts every millisecond until Unload ends it, and it keeps exact
 * records, byte for byte, beside its own file "<path>":
 *
 *   <path>.calls   one line per entry called: load, open, close, unload
 *   <path>.status  the module status document exactly as delivered (written once, complete
 *                  when it appears)
 *
 * Its ID is its setting "id", read through tilo_config (decimal or 0x-hex; default 0x7001).
 * Its own path comes from the dynamic loader (dladdr), so it names the file as the core loaded
 * it, whatever bytes that name holds. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <tiloserver/tilo_plugin.h>

#define EXPORT __attribute__((visibility("default")))

static char g_path[4096];
static uint32_t g_id = 0x7001;
static CoreCallbackFunc g_callback;
static pthread_t g_poster;
static int g_posterRunning;
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static int g_unloading; /* guarded by g_mutex */

static void write_file(const char* suffix, int flags, const void* data, size_t size) {
  char path[4200];
  snprintf(path, sizeof path, "%s%s", g_path, suffix);
  int fd = open(path, flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t ignored = write(fd, data, size);
    (void)ignored;
    close(fd);
  }
}

static void record(const char* call) {
  char line[64];
  int n = snprintf(line, sizeof line, "%s\n", call);
  write_file(".calls", O_APPEND, line, (size_t)n);
}

static void* post_until_unload(void* unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&g_mutex);
    int unloading = g_unloading;
    pthread_mutex_unlock(&g_mutex);
    if (unloading) {
      return NULL;
    }
    CoreEvent event;
    TiloEventInit(&event, g_id, TILO_TYPE_SELECTOR_1, 0, "tick", 4, 0);
    CoreEventResult result = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
    g_callback(&event, &result);
    struct timespec pause = {0, 1000000L};
    nanosleep(&pause, NULL);
  }
}

EXPORT int32_t Load(const LoadArgs* args, PluginInfo* info) {
  Dl_info self;
  if (dladdr((void*)Load, &self) != 0 && self.dli_fname != NULL) {
    snprintf(g_path, sizeof g_path, "%s", self.dli_fname);
  }
  const char* id = tilo_config("id");
  if (id != NULL) {
    g_id = (uint32_t)strtoul(id, NULL, 0);
  }
  record("load");
  g_callback = args->callback;
  info->pluginId = g_id;
  g_posterRunning = pthread_create(&g_poster, NULL, post_until_unload, NULL) == 0;
  return 0;
}

EXPORT int32_t Open(const OpenArgs* args, OpenResult* result) {
  (void)args;
  (void)result;
  record("open");
  return 0;
}

EXPORT int32_t IOCTL(const IoctlArgs* args, IoctlResult* result) {
  (void)result;
  static const char kStatus[] = "<?xml ?><Korvo Delta=\"0\"><Modules>";
  if (args->code == TILO_IOCTL_EVENT && args->data != NULL &&
      args->dataSize >= sizeof kStatus - 1 &&
      memcmp(args->data, kStatus, sizeof kStatus - 1) == 0) {
    /* Written aside and renamed: whoever sees the file sees all of it. */
    write_file(".status.new", O_TRUNC, args->data, args->dataSize);
    char from[4200];
    char to[4200];
    snprintf(from, sizeof from, "%s.status.new", g_path);
    snprintf(to, sizeof to, "%s.status", g_path);
    rename(from, to);
  }
  return 0;
}

EXPORT int32_t Close(const CloseArgs* args, CloseResult* result) {
  (void)args;
  (void)result;
  record("close");
  return 0;
}

EXPORT int32_t Unload(const UnloadArgs* args, UnloadResult* result) {
  (void)args;
  (void)result;
  pthread_mutex_lock(&g_mutex);
  g_unloading = 1;
  pthread_mutex_unlock(&g_mutex);
  if (g_posterRunning) {
    pthread_join(g_poster, NULL);
  }
  record("unload");
  return 0;
}
