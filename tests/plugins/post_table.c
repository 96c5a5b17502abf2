/* A plug-in that, in its Open, posts every case of tests/plugins/post_table.h once, in order,
 * each with the payload "case" from the thread that calls Open. It receives nothing. */
#include <tiloserver/tilo_plugin.h>

#include "post_table.h"

#define EXPORT __attribute__((visibility("default")))

static CoreCallbackFunc g_callback;

EXPORT int32_t Load(const LoadArgs* args, PluginInfo* info) {
  g_callback = args->callback;
  info->pluginId = POST_TABLE_ID;
  return 0;
}

EXPORT int32_t Open(const OpenArgs* args, OpenResult* result) {
  (void)args;
  (void)result;
  static const char kPayload[] = "case";
  for (unsigned i = 0; i < POST_CASE_COUNT; ++i) {
    const PostCase* c = &kPostCases[i];
    CoreEvent event;
    TiloEventInit(&event, c->sender, c->type, c->eventClass, kPayload, sizeof kPayload - 1,
                  c->requestKey);
    event.fields.body[TILO_SEQUENCE_START_INDEX] = c->sequenceStart;
    CoreEventResult answer = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 0};
    g_callback(&event, &answer);
  }
  return 0;
}
