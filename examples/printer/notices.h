/* notices.h -- the printer's reading of the core's notices, for people rather than programs.
 *
 * The core tells the plug-ins about itself with small XML documents and texts (sender
 * TILO_CORE_SENDER_ID): the module status (which plug-ins loaded, their IDs, what Open returned,
 * how long Load and Open took), the settings from core.xml (whether memory throttling is enabled
 * at all), the throttling state (whether video is refused right now, and since when), and text
 * notices such as a wall-clock jump. A newcomer reading the raw XML sees signed decimal IDs and
 * cannot tell the setting from the state; these lines spell them out.
 *
 * Any thread; no state. */
#ifndef TILO_EXAMPLE_PRINTER_NOTICES_H
#define TILO_EXAMPLE_PRINTER_NOTICES_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the notice of `type` (TILO_NOTICE_DOCUMENT for what arrives through "IOCTL") whose
 * payload is `data`, `dataSize` bytes without a terminating NUL, as one or more lines starting
 * with "[printer] " on `out`. Returns 1 when it printed, 0 (and prints nothing) when the payload
 * is not a notice it knows; the caller then shows it as it is. */
int PrintNotice(FILE* out, uint32_t type, const void* data, uint32_t dataSize);

#ifdef __cplusplus
}
#endif

#endif
