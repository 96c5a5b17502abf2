/* printer.c -- an example plug-in that receives events.
 *
 * The printer asks for every event on every selector and prints one line per event to stdout:
 * the ticker example's ticks, and the core's own notices (text notices, memory throttling
 * notices, and through "IOCTL" the module status and settings documents). The core's notices are
 * spelled out for a reader (notices.c): plug-in names with their IDs in hexadecimal, the
 * throttling setting apart from the current throttling state.
 *
 * It shows how a receiver handles a payload: `data` holds exactly `dataSize` bytes, with no
 * terminating NUL, and it belongs to the core. The printer reads it during the call only and
 * keeps no hold (`keep` 0), so the core may free it as soon as the call returns.
 *
 * Threads: "Write" and event "IOCTL" calls come one at a time on the core's event-delivery
 * thread, and a call that blocks holds up delivery to every plug-in, so they do only a short
 * formatting job. The printer has no state of its own to share between threads.
 *
 * Entries the printer has no use for ("Open", "Close", "Read", "Unload") are simply not
 * exported; the core skips them.
 */
#include <stdint.h>
#include <stdio.h>

#include <tiloserver/tilo_plugin.h>

#include "notices.h"

/* The build hides every symbol by default; TILO_PLUGIN_EXPORT marks the entries the core looks
 * up, and the header's declarations of them make the compiler check their parameter types. */

/* This plug-in's ID, unique among the loaded plug-ins. */
#define PRINTER_PLUGIN_ID 0x00010002u
/* A mask admits an event when it covers every bit of the event's folded class; all bits set
 * admits every class. */
#define PRINTER_ADMIT_ALL 0xFFFFFFFFu
/* Payload bytes shown per line; longer payloads are cut and marked with "...". */
#define PRINTER_MAX_SHOWN 200u

/* Writes the first bytes of a payload into `text` as one printable line: bytes outside printable
 * ASCII (line breaks of an XML document included) become '.', and a payload longer than
 * PRINTER_MAX_SHOWN ends in "...". `text` must hold PRINTER_MAX_SHOWN + 4 bytes; the result is
 * NUL-terminated. `data` may be null when `dataSize` is 0. */
static void ShowPayload(const void* data, uint32_t dataSize, char* text) {
  const unsigned char* bytes = (const unsigned char*)data;
  uint32_t shown = dataSize < PRINTER_MAX_SHOWN ? dataSize : PRINTER_MAX_SHOWN;
  uint32_t i;
  for (i = 0; i < shown; ++i) {
    text[i] = (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? (char)bytes[i] : '.';
  }
  if (dataSize > shown) {
    text[i++] = '.';
    text[i++] = '.';
    text[i++] = '.';
  }
  text[i] = '\0';
}

/* Called once, first. Fills in `info` (the core has zeroed it). The printer posts nothing, so it
 * does not keep the callback. */
TILO_PLUGIN_EXPORT int32_t Load(const TiloLoadArgs* args, TiloPluginInfo* info) {
  (void)args;
  info->pluginId = PRINTER_PLUGIN_ID;
  /* Every selector, every class: ticks (selector 1), throttling notices (type 4, selector 2),
   * text notices (type 64, selector 6), and whatever other plug-ins post. */
  for (int i = 0; i < TILO_INTEREST_MASK_COUNT; ++i) {
    info->interestMask[i] = PRINTER_ADMIT_ALL;
  }
  info->acceptsWrite = 1;
  info->acceptsRead = 0;
  info->loadIoctl = 0;
  /* It prints on standard output, which a daemon does not have: say so where operators look. */
  tilo_log(TILO_LOG_INFO, "printing every event and notice on standard output");
  return 0;
}

/* One delivered event, on the event-delivery thread. */
TILO_PLUGIN_EXPORT int32_t Write(const TiloWriteArgs* args, TiloWriteResult* result) {
  const CoreEventFields* event = &args->fields;
  result->keep = 0; /* done with `data`: the core may free it when this call returns */
  /* The core's throttling and text notices, spelled out; anything else as it came. */
  if (event->senderId == TILO_CORE_SENDER_ID &&
      PrintNotice(stdout, event->type, event->data, event->dataSize)) {
    fflush(stdout);
    return 0;
  }
  char text[PRINTER_MAX_SHOWN + 4];
  ShowPayload(event->data, event->dataSize, text);
  printf("[printer] event from 0x%08X type 0x%03X class 0x%08X key %u (%u bytes): %s\n",
         (unsigned)event->senderId, (unsigned)event->type, (unsigned)event->eventClass,
         (unsigned)event->requestKey, (unsigned)event->dataSize, text);
  fflush(stdout); /* stdout may be a pipe or a file, where lines would otherwise wait */
  return 0;
}

/* Code TILO_IOCTL_EVENT: an event posted with TILO_TYPE_IOCTL_TO_OTHERS, such as the core's
 * module status and settings documents, on the event-delivery thread. Only the payload comes
 * with it. Code TILO_IOCTL_LOAD would come only with `loadIoctl` set, which the printer does
 * not ask for. */
TILO_PLUGIN_EXPORT int32_t IOCTL(const TiloIoctlArgs* args, TiloIoctlResult* result) {
  if (args->code != TILO_IOCTL_EVENT) {
    return 0;
  }
  result->keep = 0;
  /* The module status and the settings, spelled out; a document it does not know as it came. */
  if (PrintNotice(stdout, TILO_NOTICE_DOCUMENT, args->data, args->dataSize)) {
    fflush(stdout);
    return 0;
  }
  char text[PRINTER_MAX_SHOWN + 4];
  ShowPayload(args->data, args->dataSize, text);
  printf("[printer] notice (%u bytes): %s\n", (unsigned)args->dataSize, text);
  fflush(stdout);
  return 0;
}
