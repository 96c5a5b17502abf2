// The plug-in header as a C++ plug-in sees it: the short names are the prefixed types, unless
// TILO_NO_SHORT_NAMES hides them (see event_fields_test.c), and TiloEvent fills an event by
// named setters. Exits 0 when every field landed where it was named.
#include <tiloserver/tilo_plugin.h>

#include <type_traits>

static_assert(std::is_same<CoreEvent, TiloCoreEvent>::value, "short names alias the types");
static_assert(std::is_same<PluginInfo, TiloPluginInfo>::value, "short names alias the types");
static_assert(std::is_same<PluginWriteEntry, TiloPluginWriteEntry>::value,
              "short names alias the types");

int main() {
  static const char text[] = "abc";
  // Set in an order other than the record's: each value still lands in its own field.
  CoreEvent event = TiloEvent().Class(7).Key(4).Type(2).Sender(3).Payload(text, 3);
  int body = 0;
  for (uint8_t byte : event.fields.body) {
    body |= byte;
  }
  bool right = event.size == TILO_CORE_EVENT_SIZE && event.version == TILO_RECORD_VERSION &&
               event.fields.senderId == 3 && event.fields.type == 2 &&
               event.fields.eventClass == 7 && event.fields.requestKey == 4 &&
               event.fields.data == text && event.fields.dataSize == 3 && body == 0;
  return right ? 0 : 1;
}
