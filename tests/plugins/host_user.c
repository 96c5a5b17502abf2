/* A plug-in that uses the host functions: it logs from Load, Open, Unload and from a thread of its
 * own, at every level, and reports what its settings gave it. Built three ways: as is (the current
 * SDK), claiming a newer major SDK version (HOST_USER_NEWER_SDK), and without the version symbol
 * (HOST_USER_NO_SDK_VERSION), as a plug-in built before the symbol existed would be.
 *
 * Settings read: "greeting" (logged in Load), "id" (the plug-in ID, 0x00031000 by default). */
#if defined(HOST_USER_NEWER_SDK) || defined(HOST_USER_NO_SDK_VERSION)
#define TILO_NO_SDK_VERSION_SYMBOL
#endif

#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdlib.h>

#include <tiloserver/tilo_plugin.h>

#ifdef HOST_USER_NEWER_SDK
TILO_PLUGIN_EXPORT const uint32_t tilo_plugin_sdk_version = (TILO_SDK_VERSION_MAJOR + 1) << 16;
#endif

static pthread_t g_thread;
static int g_threadStarted;

static void* LogFromThread(void* unused) {
  (void)unused;
  /* The embedded newline must not make a second line. */
  tilo_log(TILO_LOG_WARNING, "from its own thread\nstill the same line\n");
  return NULL;
}

TILO_PLUGIN_EXPORT int32_t Load(const TiloLoadArgs* args, TiloPluginInfo* info) {
  (void)args;
  const char* greeting = tilo_config("greeting");
  const char* id = tilo_config("id");
  tilo_log(TILO_LOG_INFO, "load: greeting=%s path=%s", greeting != NULL ? greeting : "(none)",
           tilo_config_path());
  info->pluginId = id != NULL ? (uint32_t)strtoul(id, NULL, 0) : 0x00031000u;
  g_threadStarted = pthread_create(&g_thread, NULL, LogFromThread, NULL) == 0;
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Open(const TiloOpenArgs* args, TiloOpenResult* result) {
  (void)args;
  (void)result;
  tilo_log(TILO_LOG_DEBUG, "open: debug detail");
  tilo_log(TILO_LOG_ERROR, "open: %d%% sure", 100);
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Unload(const TiloUnloadArgs* args, TiloUnloadResult* result) {
  (void)args;
  (void)result;
  if (g_threadStarted) {
    pthread_join(g_thread, NULL);
  }
  tilo_log(TILO_LOG_INFO, "unload");
  return 0;
}
