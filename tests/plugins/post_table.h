/* Posts whose answers the service and the plug-in check tool must agree on, one table for both.
 * They are posted in this order by one sender whose stream sequence starts closed, from a thread
 * that serves no request: tests/plugins/post_table.c posts them from its Open under the check
 * tool, and tests/core/result_codes_test.cpp posts them to a running Core. Each carries a payload.
 */
#ifndef TILO_TESTS_POST_TABLE_H
#define TILO_TESTS_POST_TABLE_H

#include <stdint.h>

#include <tiloserver/tilo_plugin.h>

/* The ID the posting plug-in reports at load. */
#define POST_TABLE_ID 0x777u

typedef struct PostCase {
  const char* name;
  uint32_t sender;
  uint32_t type;
  uint32_t eventClass;
  uint32_t requestKey;
  uint8_t sequenceStart;
  int32_t expected;
} PostCase;

#define POST_TABLE_STREAM (TILO_EVENT_CLASS_STREAM | 5u)

static const PostCase kPostCases[] = {
    /* The sequence is checked before the key: no open sequence answers 3, not 1. */
    {"keyed stream event, no sequence", POST_TABLE_ID, 0x01, POST_TABLE_STREAM, 7, 0,
     TILO_RESULT_NO_SEQUENCE},
    {"keyed sequence start: opens it, refused as an answer", POST_TABLE_ID, 0x01, POST_TABLE_STREAM,
     7, 1, TILO_RESULT_REFUSED},
    {"stream event in the open sequence", POST_TABLE_ID, 0x01, POST_TABLE_STREAM, 0, 0,
     TILO_RESULT_DONE},
    {"keyed event from a thread serving no request", POST_TABLE_ID, 0x02, 5, 7, 0,
     TILO_RESULT_REFUSED},
    {"event", POST_TABLE_ID, 0x02, 5, 0, 0, TILO_RESULT_DONE},
    {"cancel type with a sender is queued", POST_TABLE_ID, TILO_TYPE_CANCEL, 5, 0, 0,
     TILO_RESULT_DONE},
    {"cancel type with a sender and a key is an answer", POST_TABLE_ID, TILO_TYPE_CANCEL, 5, 7, 0,
     TILO_RESULT_REFUSED},
    {"release of a buffer never handed out", POST_TABLE_ID, TILO_TYPE_RELEASE, 0, 0, 0,
     TILO_RESULT_DONE},
    {"release in the core's name", TILO_CORE_SENDER_ID, TILO_TYPE_RELEASE, 0, 0, 0,
     TILO_RESULT_DONE},
    {"cancel", TILO_NO_SENDER, TILO_TYPE_CANCEL, 0, 7, 0, TILO_RESULT_DONE},
    {"request", TILO_NO_SENDER, 0x02, 5, 7, 0, TILO_RESULT_DONE},
    {"keyed stream event in the open sequence", POST_TABLE_ID, 0x01, POST_TABLE_STREAM, 7, 0,
     TILO_RESULT_REFUSED},
};

#define POST_CASE_COUNT (sizeof kPostCases / sizeof kPostCases[0])

#endif
