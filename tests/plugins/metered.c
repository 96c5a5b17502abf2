/* A plug-in that counts and reports its health through the host functions, for the tests of the
 * metrics and health a plug-in publishes. Public header only.
 *
 * Load registers, as a user's plug-in would:
 *   counter sent                     help `Events sent by the "metered" test \ plug-in.`
 *   counter dropped{reason="full"}   and dropped_total{reason="late"} (one family, two series)
 *   counter quoted{peer="a\"b\\c\nd"} a label value that needs every escape
 *   gauge   connected, gauge level
 * and checks the API's promises it can see from inside: the same name and labels give the same
 * handle, invalid registrations give NULL, updates to NULL do nothing, tilo_health refuses an
 * unknown state. A broken promise fails Load (load error 1). A thread of its own then adds 1 to
 * `sent` 1000 times, 2 to dropped{reason="full"}, sets `connected` to 1, adds -7 to `level`,
 * and is joined before Open returns, so every figure is known once the service runs:
 *   sent 1000, dropped{full} 2, dropped{late} 0, quoted 0, connected 1, level -7.
 *
 * Settings (plugins/<name>.conf):
 *   id            plug-in ID (default 0x00041000)
 *   open_code     what Open returns (default 0)
 *   degraded      a reason: the plug-in reports itself degraded with it from Load on
 *   recover_file  a path: once a file exists there, the plug-in reports itself OK again (a thread
 *                 looks every 10 ms until Close) */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <tiloserver/tilo_plugin.h>

static TiloMetric* g_sent;
static TiloMetric* g_full;
static TiloMetric* g_connected;
static TiloMetric* g_level;
static pthread_t g_counter;
static pthread_t g_watcher;
static int g_watching;
static atomic_int g_closing;

static void* Count(void* unused) {
  (void)unused;
  for (int i = 0; i < 1000; ++i) {
    tilo_metric_add(g_sent, 1);
  }
  tilo_metric_add(g_full, 2);
  tilo_metric_set(g_connected, 1);
  tilo_metric_add(g_level, -7);
  return NULL;
}

static void* WatchForRecovery(void* path) {
  while (!atomic_load(&g_closing)) {
    if (access((const char*)path, F_OK) == 0) {
      tilo_health(TILO_HEALTH_OK, NULL);
      return NULL;
    }
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return NULL;
}

/* 0 when every promise of the API holds, else the number of the first one broken. */
static int Register(void) {
  g_sent = tilo_metric_counter("sent", NULL, "Events sent by the \"metered\" test \\ plug-in.");
  g_full = tilo_metric_counter("dropped", "reason=\"full\"", "Events dropped, by reason.");
  TiloMetric* late = tilo_metric_counter("dropped_total", "reason=\"late\"", NULL);
  TiloMetric* quoted = tilo_metric_counter("quoted", "peer=\"a\\\"b\\\\c\\nd\"", "Quoting.");
  g_connected = tilo_metric_gauge("connected", NULL, "1 while connected, else 0.");
  g_level = tilo_metric_gauge("level", "", "A level that goes below zero.");
  if (g_sent == NULL || g_full == NULL || late == NULL || late == g_full || quoted == NULL ||
      g_connected == NULL || g_level == NULL) {
    return 1;
  }
  if (tilo_metric_counter("dropped", " reason = \"full\" ", "again") != g_full) {
    return 2;
  }
  if (tilo_metric_counter("Bad-Name", NULL, NULL) != NULL ||
      tilo_metric_gauge("connected_total", NULL, NULL) != NULL ||
      tilo_metric_gauge("sent", NULL, NULL) != NULL ||
      tilo_metric_counter("x", "plugin=\"other.so\"", NULL) != NULL) {
    return 3;
  }
  tilo_metric_add(NULL, 1);
  tilo_metric_set(NULL, 1);
  tilo_metric_add(g_sent, -5); /* ignored: counters only grow */
  tilo_metric_set(g_sent, 99); /* ignored: not a gauge */
  if (tilo_health(7, "no such state") != -1) {
    return 4;
  }
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Load(const TiloLoadArgs* args, TiloPluginInfo* info) {
  (void)args;
  const char* id = tilo_config("id");
  info->pluginId = id != NULL ? (uint32_t)strtoul(id, NULL, 0) : 0x00041000u;
  int broken = Register();
  if (broken != 0) {
    tilo_log(TILO_LOG_ERROR, "promise %d of the metrics API broken", broken);
    info->loadError = broken;
    return 0;
  }
  const char* degraded = tilo_config("degraded");
  if (degraded != NULL && tilo_health(TILO_HEALTH_DEGRADED, degraded) != 0) {
    info->loadError = 5;
    return 0;
  }
  const char* recover = tilo_config("recover_file");
  if (recover != NULL) {
    g_watching = pthread_create(&g_watcher, NULL, WatchForRecovery, (void*)recover) == 0;
  }
  if (pthread_create(&g_counter, NULL, Count, NULL) != 0) {
    info->loadError = 6;
  }
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Open(const TiloOpenArgs* args, TiloOpenResult* result) {
  (void)args;
  (void)result;
  pthread_join(g_counter, NULL);
  const char* code = tilo_config("open_code");
  return code != NULL ? (int32_t)strtol(code, NULL, 0) : 0;
}

TILO_PLUGIN_EXPORT int32_t Close(const TiloCloseArgs* args, TiloCloseResult* result) {
  (void)args;
  (void)result;
  atomic_store(&g_closing, 1);
  if (g_watching) {
    pthread_join(g_watcher, NULL);
    g_watching = 0;
  }
  return 0;
}
