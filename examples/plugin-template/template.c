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
 */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "tilo_plugin.h"

#define TEMPLATE_EXPORT __attribute__((visibility("default")))

/* Unique among the plug-ins of one service; not 0 and not 0x80000000. */
#define TEMPLATE_PLUGIN_ID 0x00020001u
/* Class word of the greeting this plug-in posts: agreed with whoever receives it. */
#define TEMPLATE_GREETING_CLASS 0x00000100u

static CoreCallbackFunc g_callback; /* written in Load, before anything can read it */
static atomic_uint g_events;        /* Write calls; only the delivery thread adds */
static atomic_uint g_notices;       /* event IOCTL calls; only the delivery thread adds */

TEMPLATE_EXPORT int32_t Load(const LoadArgs* args, PluginInfo* info) {
  g_callback = args->callback; /* keep the function, not the record */
  info->pluginId = TEMPLATE_PLUGIN_ID;
  /* Selector 1 (type bit 0x002), every class: what other plug-ins post for everybody. */
  info->interestMask[1] = 0xFFFFFFFFu;
  info->acceptsWrite = 1;
  return 0; /* anything else, or a non-zero info->loadError, and the plug-in is not loaded */
}

TEMPLATE_EXPORT int32_t Open(const OpenArgs* args, OpenResult* result) {
  (void)args;
  (void)result;
  printf("[template] opened, plug-in ID 0x%08X\n", TEMPLATE_PLUGIN_ID);
  fflush(stdout);

  static const char kGreeting[] = "hello from the template";
  CoreEvent event;
  memset(&event, 0, sizeof event);
  event.size = TILO_CORE_EVENT_SIZE;
  event.version = TILO_RECORD_VERSION;
  event.fields.senderId = TEMPLATE_PLUGIN_ID;
  event.fields.type = TILO_TYPE_SELECTOR_1;
  event.fields.eventClass = TEMPLATE_GREETING_CLASS;
  event.fields.data = kGreeting;
  event.fields.dataSize = sizeof kGreeting - 1; /* payloads carry no NUL */
  CoreEventResult answer = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 0};
  g_callback(&event, &answer); /* the core copies the payload before it returns */
  if (answer.resultCode != TILO_RESULT_DONE) {
    printf("[template] greeting refused with %d\n", (int)answer.resultCode);
    fflush(stdout);
  }
  return 0;
}

TEMPLATE_EXPORT int32_t Write(const WriteArgs* args, WriteResult* result) {
  (void)args; /* args->fields is the event; args->fields.data is valid during this call only */
  atomic_fetch_add(&g_events, 1);
  result->keep = 0;
  return 0;
}

TEMPLATE_EXPORT int32_t IOCTL(const IoctlArgs* args, IoctlResult* result) {
  if (args->code == TILO_IOCTL_EVENT) { /* the core's module status and settings documents */
    atomic_fetch_add(&g_notices, 1);
  }
  result->keep = 0;
  return 0;
}

TEMPLATE_EXPORT int32_t Close(const CloseArgs* args, CloseResult* result) {
  (void)args;
  (void)result;
  printf("[template] closed after %u event(s) and %u notice(s)\n", atomic_load(&g_events),
         atomic_load(&g_notices));
  fflush(stdout);
  return 0;
}

TEMPLATE_EXPORT int32_t Unload(const UnloadArgs* args, UnloadResult* result) {
  (void)args;
  (void)result;
  g_callback = NULL; /* the callback must not be called after Unload returns */
  return 0;
}
