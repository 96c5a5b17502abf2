/* A plug-in whose "Write" takes its records without const: it must not compile, in C or in C++,
 * because the core would call it with other parameter types than it was written for. */
#include <tiloserver/tilo_plugin.h>

TILO_PLUGIN_EXPORT int32_t Write(WriteArgs* args, WriteResult* result) {
  (void)args;
  result->keep = 0;
  return 0;
}
