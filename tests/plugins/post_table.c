/* A plug-in that, in its Open, posts every case of tests/plugins/post_table.h once, in order,
 * each with the payload "case" from the thread that calls Open. It receives nothing. */
#include <string.h>

#include "core/tilo_plugin.h"
#include "tests/plugins/post_table.h"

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
    memset(&event, 0, sizeof event);
    event.size = TILO_CORE_EVENT_SIZE;
    event.version = TILO_RECORD_VERSION;
    event.fields.dataSize = sizeof kPayload - 1;
    event.fields.data = kPayload;
    event.fields.senderId = c->sender;
    event.fields.requestKey = c->requestKey;
    event.fields.type = c->type;
    event.fields.eventClass = c->eventClass;
    event.fields.body[TILO_SEQUENCE_START_INDEX] = c->sequenceStart;
    CoreEventResult answer = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 0};
    g_callback(&event, &answer);
  }
  return 0;
}
