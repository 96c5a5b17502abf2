/* template.c -- the skeleton of a tiloserver plug-in; start your own from here.
 *
 * It exports every entry a plug-in may need, logs through the service when it is loaded, opened
 * and closed, posts one greeting event when it is opened (its text from the settings file
 * plugins/template.conf, line "greeting = ..."), and counts the events and notices it receives.
 * Replace the bodies with your own work; delete the entries you do not need (only "Load" is
 * required).
 *
 * Threads: Load, Open, Close and Unload run on the service's main thread; Write and event IOCTLs
 * on its one delivery thread (keep them short: a slow one holds up every plug-in); each Read on
 * a thread of its own. The callback may be called from any of them, and from threads of your
 * own, from the start of Load until Unload returns. See docs/plugin-guide.md.
 *
 * TILO_PLUGIN_EXPORT exports an entry; the header declares each entry's parameter types, so an
 * entry written with other types does not compile. tilo_log and tilo_config come from the service
 * itself: nothing to link for them. Use tilo_log, not printf: a daemon's standard output goes
 * nowhere.
 */
#define _POSIX_C_SOURCE 200809L /* POSIX calls under -std=c11 (none yet); before any include */
#include <stdatomic.h>
#include <string.h>

#include <tiloserver/tilo_plugin.h>

/* Unique among the plug-ins installed together; not 0 (no sender) and not 0x80000000 (the
 * service's own). See "Choosing a plug-in ID" in docs/plugin-guide.md. */
#define TEMPLATE_PLUGIN_ID 0x00020001u
/* Class word of the greeting this plug-in posts: agreed with whoever receives it. */
#define TEMPLATE_GREETING_CLASS 0x00000100u

static TiloCoreCallbackFunc g_callback; /* written in Load, before anything can read it */
static const char* g_greeting;          /* from the settings; valid until Unload returns */
static atomic_uint g_events;            /* Write calls; only the delivery thread adds */
static atomic_uint g_notices;           /* event IOCTL calls; only the delivery thread adds */

TILO_PLUGIN_EXPORT int32_t Load(const TiloLoadArgs* args, TiloPluginInfo* info) {
  g_callback = args->callback; /* keep the function, not the record */
  /* Settings are read before Load; a key that is absent (or a file that could not be used, which
   * the service reports) gives NULL: fall back to a default. */
  g_greeting = tilo_config("greeting");
  if (g_greeting == NULL) {
    g_greeting = "hello from the template";
  }
  tilo_log(TILO_LOG_INFO, "greeting \"%s\" (settings file %s)", g_greeting, tilo_config_path());
  info->pluginId = TEMPLATE_PLUGIN_ID;
  /* Selector 1 (type bit 0x002), every class: what other plug-ins post for everybody. */
  info->interestMask[1] = 0xFFFFFFFFu;
  info->acceptsWrite = 1;
  return 0; /* anything else, or a non-zero info->loadError, and the plug-in is not loaded */
}

TILO_PLUGIN_EXPORT int32_t Open(const TiloOpenArgs* args, TiloOpenResult* result) {
  (void)args;
  (void)result;
  tilo_log(TILO_LOG_INFO, "opened");

  TiloCoreEvent event;
  TiloEventInit(&event, TEMPLATE_PLUGIN_ID, TILO_TYPE_SELECTOR_1, TEMPLATE_GREETING_CLASS,
                g_greeting, (uint32_t)strlen(g_greeting) /* payloads carry no NUL */, 0);
  TiloCoreEventResult answer = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 0};
  g_callback(&event, &answer); /* the core copies the payload before it returns */
  if (answer.resultCode != TILO_RESULT_DONE) {
    tilo_log(TILO_LOG_WARNING, "greeting refused with %d", (int)answer.resultCode);
  }
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Write(const TiloWriteArgs* args, TiloWriteResult* result) {
  (void)args; /* args->fields is the event; args->fields.data is valid during this call only */
  atomic_fetch_add(&g_events, 1);
  result->keep = 0;
  return 0;
}

TILO_PLUGIN_EXPORT int32_t IOCTL(const TiloIoctlArgs* args, TiloIoctlResult* result) {
  if (args->code == TILO_IOCTL_EVENT) { /* the core's module status and settings documents */
    atomic_fetch_add(&g_notices, 1);
  }
  result->keep = 0;
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Close(const TiloCloseArgs* args, TiloCloseResult* result) {
  (void)args;
  (void)result;
  tilo_log(TILO_LOG_INFO, "closed after %u event(s) and %u notice(s)", atomic_load(&g_events),
           atomic_load(&g_notices));
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Unload(const TiloUnloadArgs* args, TiloUnloadResult* result) {
  (void)args;
  (void)result;
  g_callback = NULL; /* the callback must not be called after Unload returns */
  g_greeting = NULL; /* nor the settings' strings used */
  return 0;
}
