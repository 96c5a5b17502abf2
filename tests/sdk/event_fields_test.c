/* The plug-in header as a C plug-in that defines TILO_NO_SHORT_NAMES sees it: only the prefixed
 * names (its own CoreEvent below would clash with the short one), and TILO_EVENT fills an event
 * by field name. Exits 0 when every field landed where it was named. */
#define TILO_NO_SHORT_NAMES
#include <tiloserver/tilo_plugin.h>

typedef int CoreEvent; /* a plug-in's own name */

int main(void) {
  static const char text[] = "abc";
  /* Named in an order other than the record's: each value still lands in its own field. */
  TiloCoreEvent event = TILO_EVENT(.eventClass = 7, .requestKey = 4, .type = 2, .senderId = 3,
                                   .data = text, .dataSize = 3);
  CoreEvent checked = 0;
  int body = 0;
  for (int i = 0; i < TILO_EVENT_BODY_SIZE; ++i) {
    body |= event.fields.body[i];
  }
  checked |= event.size != TILO_CORE_EVENT_SIZE;
  checked |= event.version != TILO_RECORD_VERSION;
  checked |= event.fields.senderId != 3 || event.fields.type != 2 || event.fields.eventClass != 7;
  checked |= event.fields.requestKey != 4 || event.fields.data != text;
  checked |= event.fields.dataSize != 3 || body != 0;
  return checked;
}
