/* A plug-in whose Write holds up delivery until the test opens its gate: events posted meanwhile
 * stay queued. ID 0x7E; every event on selector 1 reaches its Write. The test reaches the loaded
 * copy through dlopen of the same path: gate_entered() counts the Writes that have begun,
 * gate_open() lets every Write, present and later, return at once. Close opens the gate too, and
 * no Write waits longer than 30 s, so a failing test cannot hang the stop. */
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <tiloserver/tilo_plugin.h>

#define EXPORT __attribute__((visibility("default")))

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_open;    /* guarded by g_mutex */
static int g_entered; /* guarded by g_mutex */

EXPORT int gate_entered(void) {
  pthread_mutex_lock(&g_mutex);
  int entered = g_entered;
  pthread_mutex_unlock(&g_mutex);
  return entered;
}

EXPORT void gate_open(void) {
  pthread_mutex_lock(&g_mutex);
  g_open = 1;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_mutex);
}

EXPORT int32_t Load(const LoadArgs* args, PluginInfo* info) {
  (void)args;
  info->pluginId = 0x7E;
  info->interestMask[1] = 0xFFFFFFFFu;
  info->acceptsWrite = 1;
  return 0;
}

EXPORT int32_t Write(const WriteArgs* args, WriteResult* result) {
  (void)args;
  (void)result;
  struct timespec limit;
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += 30;
  pthread_mutex_lock(&g_mutex);
  ++g_entered;
  while (!g_open && pthread_cond_timedwait(&g_changed, &g_mutex, &limit) == 0) {
  }
  pthread_mutex_unlock(&g_mutex);
  return 0;
}

EXPORT int32_t Close(const CloseArgs* args, CloseResult* result) {
  (void)args;
  (void)result;
  gate_open();
  return 0;
}
