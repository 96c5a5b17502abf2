/* template.c -- the skeleton of a tiloserver plug-in; start your own from here.
 *
 * It exports every entry a plug-in may need, says on stdout when it is opened and closed, posts
 * one greeting event when it is opened, and counts the events and notices it receives. Replace
 * the bodies with your own work; delete the entries you do not need (only "Load" is required).
 *
 * Threads: Load, Open, Close and Unload run on the service's main thread; Write and event IOCTLs
 * on its one delivery thread (keep them short: a slow one holds up every plug-in); each Read on
 * a thread of its own. The callback may be called from any of them, and from threads of your
 * own, from the start of Load until Unload returns. See docs/plugin-guide.md.
 *
 * TILO_PLUGIN_EXPORT exports an entry; the header declares each entry's parameter types, so an
 * entry written with other types does not compile.
 */
#include <stdatomic.h>
#include <stdio.h>

#include <tiloserver/tilo_plugin.h>

/* Unique among the plug-ins installed together; not 0 (no sender) and not 0x80000000 (the
 * service's own). See "Choosing a plug-in ID" in docs/plugin-guide.md. */
#define TEMPLATE_PLUGIN_ID 0x00020001u
/* Class word of the greeting this plug-in posts: agreed with whoever receives it. */
#define TEMPLATE_GREETING_CLASS 0x00000100u

static TiloCoreCallbackFunc g_callback; /* written in Load, before anything can read it */
static atomic_uint g_events;            /* Write calls; only the delivery thread adds */
static atomic_uint g_notices;           /* event IOCTL calls; only the delivery thread adds */

TILO_PLUGIN_EXPORT int32_t Load(const TiloLoadArgs* args, TiloPluginInfo* info) {
  g_callback = args->callback; /* keep the function, not the record */
  info->pluginId = TEMPLATE_PLUGIN_ID;
  /* Selector 1 (type bit 0x002), every class: what other plug-ins post for everybody. */
  info->interestMask[1] = 0xFFFFFFFFu;
  info->acceptsWrite = 1;
  return 0; /* anything else, or a non-zero info->loadError, and the plug-in is not loaded */
}

TILO_PLUGIN_EXPORT int32_t Open(const TiloOpenArgs* args, TiloOpenResult* result) {
  (void)args;
  (void)result;
  printf("[template] opened, plug-in ID 0x%08X\n", TEMPLATE_PLUGIN_ID);
  fflush(stdout);

  static const char kGreeting[] = "hello from the template";
  TiloCoreEvent event;
  TiloEventInit(&event, TEMPLATE_PLUGIN_ID, TILO_TYPE_SELECTOR_1, TEMPLATE_GREETING_CLASS,
                kGreeting, sizeof kGreeting - 1 /* payloads carry no NUL */, 0);
  TiloCoreEventResult answer = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 0};
  g_callback(&event, &answer); /* the core copies the payload before it returns */
  if (answer.resultCode != TILO_RESULT_DONE) {
    printf("[template] greeting refused with %d\n", (int)answer.resultCode);
    fflush(stdout);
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
  printf("[template] closed after %u event(s) and %u notice(s)\n", atomic_load(&g_events),
         atomic_load(&g_notices));
  fflush(stdout);
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Unload(const TiloUnloadArgs* args, TiloUnloadResult* result) {
  (void)args;
  (void)result;
  g_callback = NULL; /* the callback must not be called after Unload returns */
  return 0;
}
