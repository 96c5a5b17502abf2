/* notices.c -- the printer's reading of the core's notices (see notices.h).
 *
 * The core's documents are small and always printed the same way (one line, attributes in
 * double quotes), so a few string searches read them; a plug-in that must accept any XML would
 * use a parser. */
#define _POSIX_C_SOURCE 200809L /* gmtime_r */

#include "notices.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tiloserver/tilo_plugin.h>

/* Larger payloads are not the core's notices. */
#define NOTICE_MAX_BYTES 65536u

/* Copies the value of attribute `name` of the element that starts at `element` (and ends at the
 * next '>') into `value` (NUL-terminated, cut to `size` - 1 bytes). Returns 0 when the element
 * has no such attribute. */
static int Attribute(const char* element, const char* name, char* value, size_t size) {
  const char* end = strchr(element, '>');
  size_t nameLength = strlen(name);
  for (const char* at = strstr(element, name); at != NULL && (end == NULL || at < end);
       at = strstr(at + 1, name)) {
    if (at[-1] != ' ' || strncmp(at + nameLength, "=\"", 2) != 0) {
      continue; /* a longer name that ends in this one, or text in another attribute */
    }
    const char* start = at + nameLength + 2;
    const char* close = strchr(start, '"');
    if (close == NULL) {
      return 0;
    }
    size_t length = (size_t)(close - start) < size - 1 ? (size_t)(close - start) : size - 1;
    memcpy(value, start, length);
    value[length] = '\0';
    return 1;
  }
  return 0;
}

/* IDs travel as signed decimals ("-2147483648" is the core); people and the plug-in header know
 * them in hexadecimal. */
static unsigned long HexId(const char* decimal) {
  return (unsigned long)(uint32_t)strtoll(decimal, NULL, 10);
}

static void PrintModuleStatus(FILE* out, const char* document) {
  char version[64] = "?", name[256] = "?", value[64] = "?";
  unsigned long coreId = (unsigned long)TILO_CORE_SENDER_ID;
  const char* module = strstr(document, "<Module ");
  if (module != NULL) {
    Attribute(module, "Version", version, sizeof version);
    coreId = Attribute(module, "ID", value, sizeof value) ? HexId(value) : coreId;
  }
  /* The first Plugin element is the core itself: the executable, without times. */
  const char* plugin = strstr(document, "<Plugin ");
  if (plugin != NULL) {
    Attribute(plugin, "Filename", name, sizeof name);
    plugin = strstr(plugin + 1, "<Plugin ");
  }
  fprintf(out, "[printer] module status: core %s, version %s, ID 0x%08lX\n", name, version, coreId);
  int count = 0;
  for (; plugin != NULL; plugin = strstr(plugin + 1, "<Plugin ")) {
    char code[16] = "?", loadTime[16] = "?", openTime[16] = "?";
    strcpy(name, "?");
    Attribute(plugin, "Filename", name, sizeof name);
    Attribute(plugin, "OpenCode", code, sizeof code);
    Attribute(plugin, "LoadTime", loadTime, sizeof loadTime);
    Attribute(plugin, "OpenTime", openTime, sizeof openTime);
    unsigned long id = Attribute(plugin, "ID", value, sizeof value) ? HexId(value) : 0;
    fprintf(out,
            "[printer]   plug-in %s, ID 0x%08lX: Open returned %s%s; Load took %s ms, Open %s ms\n",
            name, id, code, strcmp(code, "0") == 0 ? " (ok)" : " (failed, still loaded)", loadTime,
            openTime);
    ++count;
  }
  fprintf(out, "[printer]   %d plug-in%s besides the core\n", count, count == 1 ? "" : "s");
}

/* The settings document (from core.xml, sent at every start) says whether throttling may
 * happen at all; the throttling notice says whether it happens now. */
static int PrintMemory(FILE* out, const char* document) {
  char throttling[16], time[32];
  const char* memory = strstr(document, "<Memory ");
  if (memory == NULL || !Attribute(memory, "Throttling", throttling, sizeof throttling)) {
    return 0;
  }
  int on = strcmp(throttling, "0") != 0;
  if (!Attribute(memory, "Time", time, sizeof time)) {
    fprintf(out, "[printer] setting from core.xml: memory throttling %s\n",
            on ? "enabled (video is refused while memory is low)"
               : "disabled (video is never refused)");
    return 1;
  }
  time_t seconds = (time_t)strtoll(time, NULL, 10);
  struct tm utc;
  char when[64] = "an unknown time";
  if (gmtime_r(&seconds, &utc) != NULL) {
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
  }
  fprintf(out, "[printer] throttling state: %s %s\n",
          on ? "memory is low, video refused since" : "memory ok, video flows, as of", when);
  return 1;
}

int PrintNotice(FILE* out, uint32_t type, const void* data, uint32_t dataSize) {
  if (data == NULL || dataSize == 0 || dataSize > NOTICE_MAX_BYTES) {
    return 0;
  }
  if (type == TILO_NOTICE_TEXT) {
    fprintf(out, "[printer] core says: %.*s\n", (int)dataSize, (const char*)data);
    return 1;
  }
  if (type != TILO_NOTICE_DOCUMENT && type != TILO_NOTICE_THROTTLE) {
    return 0;
  }
  /* The payload has no terminating NUL; the searches need one. */
  char* document = malloc(dataSize + 1u);
  if (document == NULL) {
    return 0;
  }
  memcpy(document, data, dataSize);
  document[dataSize] = '\0';
  int printed = 0;
  if (strstr(document, "<Modules>") != NULL) {
    PrintModuleStatus(out, document);
    printed = 1;
  } else {
    printed = PrintMemory(out, document);
  }
  free(document);
  return printed;
}
