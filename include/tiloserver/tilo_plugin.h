/* tilo_plugin.h -- the binary interface between tiloserver and its plug-in modules.
 *
 * A plug-in is a shared object (`*.so`) in the `plugins` directory beside the executable. The
 * core and a plug-in meet only through what this file declares: eight functions the plug-in
 * exports under plain C names, one function of the core that the plug-in receives at load
 * (the callback), and small fixed records passed by address. This header is all a plug-in needs;
 * it is plain C (C11 or C++), and it includes nothing but <stdint.h> (and <stddef.h> for its own
 * layout checks). A plug-in includes it as
 *
 *   #include <tiloserver/tilo_plugin.h>
 *
 * with the SDK's include directory on its path (pkg-config --cflags tiloserver, or the CMake
 * target tiloserver::plugin), and defines its entries with TILO_PLUGIN_EXPORT, which this header
 * declares with the parameter types the core calls them with: a definition whose types differ
 * does not compile. Every type is named with the prefix "Tilo" (TiloCoreEvent, TiloPluginInfo,
 * ...); the same names without it (CoreEvent, PluginInfo, ...) denote the same types unless
 * TILO_NO_SHORT_NAMES is defined (see "Short names" below).
 *
 * Rules for every record on this interface:
 *  - Each record begins with a u32 `size` (the record's sizeof) and a u32 `version`, both written
 *    by the side that allocates the record. That is always the core, except for the event and
 *    result records a plug-in posts through the callback, which the plug-in allocates itself.
 *    Nobody reads a `size` or a `version` on receipt: the core copies an event a plug-in posts
 *    whole, whatever its `size` says (184, the 32-bit size, 0 or anything else). Should a record
 *    ever grow, the core will tell the size a plug-in knows from the SDK version it exports
 *    (tilo_plugin_sdk_version, below), never from these words.
 *  - The core zero-fills a record before it sets the fields it passes, padding included, unless
 *    a field is said to be undefined.
 *  - A record lives in its allocator's memory for the duration of the one call only. Keep
 *    nothing that points into it; copy what you need.
 *  - Argument records are read-only to the plug-in. In a result record the plug-in writes only
 *    the fields said to be written by it; the core reads nothing else back.
 *  - Layout is the natural C layout of the target, no packing. On 32-bit targets pointers take
 *    four bytes; on 64-bit targets they take eight bytes and are 8-aligned, and the records that
 *    hold one grow accordingly. The core and its plug-ins must be built for the same target. The
 *    checks at the end of this file pin every offset and size for both.
 *  - New fields are only ever appended.
 *
 * Besides the records, the service offers a few functions a plug-in may call (log lines, its own
 * settings, metrics and health for the operator) and checks which version of this header a
 * plug-in was built with: see "Host services", "Metrics and health" and "SDK version" below.
 *
 * Order of calls over a plug-in's life, and the thread each runs on:
 *   1. "Load"   - once, on the thread that starts the core, plug-ins one after another.
 *   2. "IOCTL"  - code TILO_IOCTL_LOAD, once right after a successful load when `loadIoctl` is
 *                 set, on a thread of its own; it runs alongside everything that follows.
 *   3. "Open"   - once, on the starting thread, after every plug-in has loaded.
 *   4. "Read"   - once without payload when the core's scheduler begins (if `acceptsRead`), then
 *                 once per matching request; every Read call on a new thread of its own, at
 *                 most TILO_READ_CALLS_MAX at once, none once "Close" has begun.
 *   5. "Write"  - per delivered event, and "IOCTL" code TILO_IOCTL_EVENT, both on the core's one
 *                 event-delivery thread, one plug-in after another.
 *   6. "Close"  - once, on the thread that stops the core, after the core's own threads ended.
 *   7. "Unload" - once, on the stopping thread, after every plug-in has been closed; the library
 *                 is closed right after it returns.
 *   "Seek" is looked up and never called. Only "Load" is required; entries a plug-in does not
 *   export are skipped. A plug-in whose load fails gets no call after "Load".
 *
 * The core does not serialise calls into one plug-in: several Reads, the load-time IOCTL, a
 * Write or IOCTL on the delivery thread and, during start, Open may all run at the same time.
 * A Write or event IOCTL that blocks stops the delivery of events to every plug-in.
 */
#ifndef TILO_PLUGIN_H_
#define TILO_PLUGIN_H_

#include <stddef.h> /* offsetof only */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Entry points ------------------------------------------------------------------------- */

/* Names under which the core looks up a plug-in's exports (plain C names, no decoration). */
#define TILO_SYMBOL_LOAD "Load"
#define TILO_SYMBOL_UNLOAD "Unload"
#define TILO_SYMBOL_OPEN "Open"
#define TILO_SYMBOL_CLOSE "Close"
#define TILO_SYMBOL_READ "Read"
#define TILO_SYMBOL_WRITE "Write"
#define TILO_SYMBOL_SEEK "Seek"
#define TILO_SYMBOL_IOCTL "IOCTL"

/* ---- Versions and fixed sizes --------------------------------------------------------------- */

/* `version` of TiloLoadArgs. */
#define TILO_LOAD_ARGS_VERSION 2u
/* `version` of every other record, and of the parameter and result parts of the IOCTL records. */
#define TILO_RECORD_VERSION 1u

/* Number of interest masks in TiloPluginInfo, one per selector bit of an event's `type`. */
#define TILO_INTEREST_MASK_COUNT 9
/* Length of the free-form `body` of an event. */
#define TILO_EVENT_BODY_SIZE 152

/* ---- Event `type` word ---------------------------------------------------------------------- */

/* Interest selectors 0 to 8: selector i in an event's `type` makes the receiver's
 * `interestMask[i]` apply. Any combination may be set. */
#define TILO_TYPE_SELECTOR_0 0x001u
#define TILO_TYPE_SELECTOR_1 0x002u
#define TILO_TYPE_SELECTOR_2 0x004u
#define TILO_TYPE_SELECTOR_3 0x008u
#define TILO_TYPE_SELECTOR_4 0x010u
#define TILO_TYPE_SELECTOR_5 0x020u
#define TILO_TYPE_SELECTOR_6 0x040u
#define TILO_TYPE_SELECTOR_7 0x080u
#define TILO_TYPE_SELECTOR_8 0x400u
/* Selector bit i, for 0 <= i < TILO_INTEREST_MASK_COUNT. */
#define TILO_TYPE_SELECTOR(i) ((i) < 8 ? 1u << (i) : TILO_TYPE_SELECTOR_8)

/* Bit: besides the usual Write delivery, the event goes to every other loaded plug-in (every one
 * whose `pluginId` differs from the event's `senderId`) through "IOCTL" code TILO_IOCTL_EVENT,
 * regardless of their masks and `acceptsWrite`. */
#define TILO_TYPE_IOCTL_TO_OTHERS 0x100u
/* Exact value, not a bit: the poster gives up its hold on the buffer in `data`. */
#define TILO_TYPE_RELEASE 0x200u
/* Exact value, not a bit, with `senderId` 0: the request key in `requestKey` is cancelled. */
#define TILO_TYPE_CANCEL 0x1000u

/* An event is a stream event when its `type` has TILO_TYPE_SELECTOR_0 and its `eventClass` has
 * this bit, both together. A sender's stream events pass only inside an open sequence: a stream
 * event whose body byte TILO_SEQUENCE_START_INDEX is 1 opens (or restarts) the sequence, and 766
 * further stream events may follow before the sequence closes. */
#define TILO_EVENT_CLASS_STREAM 0x01000000u
/* Index into `body` of the `sequenceStart` byte. */
#define TILO_SEQUENCE_START_INDEX 18

/* ---- Senders -------------------------------------------------------------------------------- */

/* `senderId` of everything the core posts itself; printed "-2147483648" in its documents. */
#define TILO_CORE_SENDER_ID 0x80000000u
/* `senderId` of an event without a sender: a request, or a cancel. */
#define TILO_NO_SENDER 0u
/* The plug-in reporting this `pluginId` is placed first in the core's plug-in table. */
#define TILO_FRONT_PLUGIN_ID 0x60000u

/* ---- Notices the core posts (`senderId` TILO_CORE_SENDER_ID) -------------------------------- */

/* `eventClass` of a notice whose payload is an XML document (no NUL terminator). */
#define TILO_EVENT_CLASS_XML_DOCUMENT 0x01000010u
/* `eventClass` of a notice whose payload is a plain 8-bit text (no NUL terminator). */
#define TILO_EVENT_CLASS_TEXT 0x01000002u
/* `type` of the memory throttling notice: Write to the plug-ins whose mask 2 admits it. */
#define TILO_NOTICE_THROTTLE 4u
/* `type` of a text notice (clock jumps, throttling begins or ends): Write, mask 6. */
#define TILO_NOTICE_TEXT 64u
/* `type` of the module status and settings documents: IOCTL code 2 to every plug-in. */
#define TILO_NOTICE_DOCUMENT 256u

/* ---- Result codes of a post (`TiloCoreEventResult.resultCode`) ----------------------------------
 */

/* Released, queued, cancelled or broadcast. */
#define TILO_RESULT_DONE 0
/* The request key is cancelled, or the posting thread is not serving a Read request. */
#define TILO_RESULT_REFUSED 1
/* Stream event refused: the sender has no open sequence. */
#define TILO_RESULT_NO_SEQUENCE 3
/* Stream event refused: the sequence is used up; it is now closed. */
#define TILO_RESULT_SEQUENCE_FULL 4
/* Stream event refused: video is throttled while memory is low; the sequence is now closed. */
#define TILO_RESULT_THROTTLED 5
/* No memory for the copy of the payload, or the queue of events waiting for delivery is full
 * (see TiloCoreEvent); a stream event's sequence is now closed. */
#define TILO_RESULT_NO_MEMORY (-1)

/* ---- IOCTL codes ---------------------------------------------------------------------------- */

/* The one call right after load, when `loadIoctl` is set; no payload. */
#define TILO_IOCTL_LOAD 1u
/* Delivery of an event that has TILO_TYPE_IOCTL_TO_OTHERS to a plug-in that did not post it. */
#define TILO_IOCTL_EVENT 2u

/* ---- The event record ----------------------------------------------------------------------- */

/* What an event carries besides its size and version. The same struct is the tail of TiloCoreEvent
 * (what a poster hands to the callback) and of TiloWriteArgs (what a receiver is handed), so the
 * receiver sees the posted fields unchanged.
 *
 *   32-bit offset  64-bit offset  field
 *    0              0             dataSize
 *    4              8             data        (64-bit: 4 bytes of padding before it)
 *    8             16             senderId
 *   12             20             requestKey
 *   16             24             type
 *   20             28             eventClass
 *   24             32             body[152]   (sequenceStart is body[18])
 *  176            184             end
 */
typedef struct TiloCoreEventFields {
  /* Payload length in bytes; 0 when there is none. */
  uint32_t dataSize;
  /* Payload address, or null. Posting: the poster's bytes, copied by the core before the
   * callback returns. Delivered: the core's copy, which the receiver may read but never writes
   * or frees; it stays valid after the call only while the receiver keeps a hold (`keep`). In a
   * release: the buffer whose hold is given up. */
  const void* data;
  /* The poster's `pluginId`; TILO_NO_SENDER for a request or a cancel; TILO_CORE_SENDER_ID for
   * the core's notices. */
  uint32_t senderId;
  /* 0, or an opaque key naming a read request, compared by value only. An event with a sender
   * and a non-zero key is an answer: it is accepted only from the thread of a Read call that is
   * serving a request, and such a thread has at most one answer payload in flight (a second
   * answer with payload waits in the callback until the first one has been let go by every
   * receiver). */
  uint32_t requestKey;
  /* Selector bits TILO_TYPE_SELECTOR_*, bit TILO_TYPE_IOCTL_TO_OTHERS, or one of the exact
   * values TILO_TYPE_RELEASE and TILO_TYPE_CANCEL. */
  uint32_t type;
  /* Class word, compared with the selected interest masks of each receiver. */
  uint32_t eventClass;
  /* Free-form bytes whose meaning poster and receivers agree on, carried unchanged. The core reads
   * only body[TILO_SEQUENCE_START_INDEX], and only in stream events. */
  uint8_t body[TILO_EVENT_BODY_SIZE];
} TiloCoreEventFields;

/* The one message format: what a plug-in posts through the callback. Allocated by the poster,
 * anywhere (the stack is fine); the core copies everything it keeps before the callback returns,
 * so the poster may reuse the record and its payload at once. The core's own notices use the
 * same record.
 *
 * What the core does with a post, the first rule that holds deciding:
 *   1. `type` == TILO_TYPE_RELEASE: the sender's hold on `data` goes; the buffer is freed when
 *      no hold is left. Releasing a buffer one does not hold does nothing, and so does a release
 *      with `senderId` TILO_CORE_SENDER_ID (the core's own hold is not given up by a post).
 *   2. `senderId` != 0: the event is queued and later delivered to every plug-in whose masks
 *      match, through "Write" (or through "IOCTL" code 2, see TILO_TYPE_IOCTL_TO_OTHERS). The
 *      queue is bounded: events waiting for delivery or being delivered take at most 256 MiB,
 *      counting each event's record (TILO_CORE_EVENT_SIZE) and its payload; a post that would go
 *      over it is refused with TILO_RESULT_NO_MEMORY, and accepted again once delivery has
 *      caught up.
 *   3. `type` == TILO_TYPE_CANCEL: `requestKey` is cancelled; later answers carrying it are
 *      refused with TILO_RESULT_REFUSED. The latest 4096 cancellations are remembered: beyond
 *      that the oldest is forgotten (cancelling a key again makes it the newest), and answers
 *      with a forgotten key are accepted again.
 *   4. Otherwise the event is a request: every plug-in with `acceptsRead` whose masks match gets
 *      a "Read" call with the payload and `requestKey`, each on a new thread, started at once. A
 *      request revives a cancelled key.
 */
typedef struct TiloCoreEvent {
  uint32_t size;    /* TILO_CORE_EVENT_SIZE */
  uint32_t version; /* TILO_RECORD_VERSION */
  TiloCoreEventFields fields;
} TiloCoreEvent;

/* The answer to a post. Allocated by the poster, which sets `size` and `version`; the core
 * writes `resultCode` before the callback returns. */
typedef struct TiloCoreEventResult {
  uint32_t size;      /* TILO_CORE_EVENT_RESULT_SIZE */
  uint32_t version;   /* TILO_RECORD_VERSION */
  int32_t resultCode; /* TILO_RESULT_* */
} TiloCoreEventResult;

/* The core's callback, handed to the plug-in in TiloLoadArgs. It may be called from any thread,
 * inside any entry or from the plug-in's own threads, from the start of "Load" until "Unload"
 * returns. It always returns 0; the outcome is in `result->resultCode`. It does not wait for
 * delivery; the only wait is the flow control of request answers (see `requestKey`). */
typedef int32_t (*TiloCoreCallbackFunc)(const TiloCoreEvent* event, TiloCoreEventResult* result);

/* ---- Load ----------------------------------------------------------------------------------- */

/* Argument of "Load". */
typedef struct TiloLoadArgs {
  uint32_t size;    /* TILO_LOAD_ARGS_SIZE */
  uint32_t version; /* TILO_LOAD_ARGS_VERSION */
  /* The core's address; opaque. Nothing takes it back: the callback does not need it. */
  void* core;
  /* The callback. A plug-in keeps a copy of this pointer, not of the record. */
  TiloCoreCallbackFunc callback;
} TiloLoadArgs;

/* Result of "Load": what the plug-in tells the core about itself. The core zeroes the record and
 * sets `size` and `version`; the plug-in fills in the rest. The core keeps a copy of it as it is
 * when "Load" returns; nothing written later counts.
 *
 * Matching: `interestMask[i]` applies to an event when selector i is set in its `type`, and
 * admits the event when it covers every bit of the event's folded class m. For delivery
 * (Write) m is the class with its top byte shifted left by one bit (bits 24-30 land on 25-31,
 * bit 31 is dropped); for requests (Read) the top byte is shifted right by one bit instead
 * (bits 24-31 land on 23-30). One admitting mask is enough. */
typedef struct TiloPluginInfo {
  uint32_t size;    /* TILO_PLUGIN_INFO_SIZE */
  uint32_t version; /* TILO_RECORD_VERSION */
  /* Written by the plug-in: its ID, unique among loaded plug-ins (a second plug-in reporting a
   * taken ID is not loaded). It is the `senderId` of the plug-in's events and the holder of the
   * payloads it keeps. Not 0 (that means "no sender") and not TILO_CORE_SENDER_ID. */
  uint32_t pluginId;
  /* Written by the plug-in: mask i for selector i, see above. Mask 5 also sets the order of
   * Close and Unload at stop: largest first. */
  uint32_t interestMask[TILO_INTEREST_MASK_COUNT];
  uint32_t reserved0; /* not read */
  /* Written by the plug-in: non-zero asks for "IOCTL" code TILO_IOCTL_LOAD right after load. */
  uint8_t loadIoctl;
  uint8_t reserved1; /* not read */
  /* Written by the plug-in: non-zero to get "Read" calls (one at start, then matching requests). */
  uint8_t acceptsRead;
  /* Written by the plug-in: non-zero to get "Write" calls for matching events. IOCTL deliveries
   * do not depend on it. */
  uint8_t acceptsWrite;
  uint32_t reserved2; /* not read */
  /* Written by the plug-in: non-zero fails the load even when "Load" returned 0; the core logs
   * the file name, the return value and this code, and calls nothing else of the plug-in. */
  int32_t loadError;
} TiloPluginInfo;

/* ---- Open, Close, Unload -------------------------------------------------------------------- */

/* Argument of "Open". The return value of "Open" is recorded and published in the module status
 * document; whatever it is, the plug-in stays loaded and routed. */
typedef struct TiloOpenArgs {
  uint32_t size;    /* TILO_OPEN_ARGS_SIZE */
  uint32_t version; /* TILO_RECORD_VERSION */
  uint32_t reserved0;
  uint32_t reserved1;
  uint32_t reserved2;
} TiloOpenArgs;

/* Result of "Open"; not read back. */
typedef struct TiloOpenResult {
  uint32_t size;    /* TILO_OPEN_RESULT_SIZE */
  uint32_t version; /* TILO_RECORD_VERSION */
  uint32_t reserved0;
  uint32_t reserved1;
} TiloOpenResult;

/* Argument of "Close". The plug-in cannot refuse; the return value is ignored. The plug-in's
 * own threads should be stopped here or in "Unload". */
typedef struct TiloCloseArgs {
  uint32_t size;    /* TILO_CLOSE_ARGS_SIZE */
  uint32_t version; /* TILO_RECORD_VERSION */
  uint32_t reserved0;
} TiloCloseArgs;

/* Result of "Close"; not read back. */
typedef struct TiloCloseResult {
  uint32_t size;    /* TILO_CLOSE_RESULT_SIZE */
  uint32_t version; /* TILO_RECORD_VERSION */
  uint32_t reserved0;
} TiloCloseResult;

/* Argument of "Unload", the last call. After it returns the plug-in must not call the callback
 * and no thread of its own may still run in the library, which is closed next. */
typedef struct TiloUnloadArgs {
  uint32_t size;    /* TILO_UNLOAD_ARGS_SIZE */
  uint32_t version; /* TILO_RECORD_VERSION */
} TiloUnloadArgs;

/* Result of "Unload"; not read back. */
typedef struct TiloUnloadResult {
  uint32_t size;    /* TILO_UNLOAD_RESULT_SIZE */
  uint32_t version; /* TILO_RECORD_VERSION */
  uint32_t reserved0;
} TiloUnloadResult;

/* ---- Read ----------------------------------------------------------------------------------- */

/* The most Read calls of one plug-in that run at once. A Read call that would be one more is
 * skipped for this plug-in (the request still reaches the other plug-ins and still answers
 * TILO_RESULT_DONE), and the service logs a warning naming the plug-in. A Read whose thread the
 * system cannot start is skipped the same way, with an error line. A Read that blocks for long
 * therefore costs later requests their Read: return promptly and hand long work to a thread of
 * your own. */
#define TILO_READ_CALLS_MAX 64

/* Argument of "Read": a request, or the one call without payload at start. Every Read call runs
 * on a thread of its own that ends with the call; at most TILO_READ_CALLS_MAX of them at once.
 * No Read call begins once the plug-in's "Close" has begun (one that began earlier may still
 * run alongside "Close"). While a call with a non-zero `requestKey` runs, its thread may post
 * answers carrying that key. */
typedef struct TiloReadArgs {
  uint32_t size;    /* TILO_READ_ARGS_SIZE */
  uint32_t version; /* TILO_RECORD_VERSION */
  uint32_t reserved0;
  /* 1: the call runs on a thread of its own. */
  uint8_t onCallThread;
  uint8_t reserved1[3];
  /* The request's payload length; 0 when there is none (also when the requester posted a null
   * `data` with a size). */
  uint32_t dataSize;
  /* This call's own copy of the payload, or null; freed by the core when "Read" returns. */
  const void* data;
  /* The request's key; 0 when none. */
  uint32_t requestKey;
} TiloReadArgs;

/* Result of "Read"; not read back. The return value is ignored too. */
typedef struct TiloReadResult {
  uint32_t size;    /* TILO_READ_RESULT_SIZE */
  uint32_t version; /* TILO_RECORD_VERSION */
  uint32_t reserved0;
  uint32_t reserved1;
  uint32_t reserved2;
} TiloReadResult;

/* ---- Write ---------------------------------------------------------------------------------- */

/* Argument of "Write": one delivered event, on the core's event-delivery thread. Before the call
 * the plug-in is given a hold on the payload; see TiloWriteResult.keep. */
typedef struct TiloWriteArgs {
  uint32_t size;    /* TILO_WRITE_ARGS_SIZE */
  uint32_t version; /* TILO_RECORD_VERSION */
  uint32_t reserved0;
  /* 0: the call runs on the event-delivery thread. */
  uint8_t onCallThread;
  uint8_t reserved1[3]; /* undefined */
  /* The event as it was posted, except that `data` is the core's copy of the payload. */
  TiloCoreEventFields fields;
} TiloWriteArgs;

/* Result of "Write". The core zeroes it and sets `size` and `version`. */
typedef struct TiloWriteResult {
  uint32_t size;    /* TILO_WRITE_RESULT_SIZE */
  uint32_t version; /* TILO_RECORD_VERSION */
  uint32_t reserved0;
  uint32_t reserved1;
  uint32_t reserved2;
  /* Written by the plug-in. Non-zero: it keeps its hold on `data` past the call and gives it up
   * later by posting TILO_TYPE_RELEASE with `data` and its own `senderId`. 0: the hold goes when
   * the call returns, and `data` must not be used afterwards. */
  uint32_t keep;
} TiloWriteResult;

/* ---- IOCTL ---------------------------------------------------------------------------------- */

/* Argument of "IOCTL". Code TILO_IOCTL_LOAD: once after load, on a thread of its own, no
 * payload. Code TILO_IOCTL_EVENT: an event with TILO_TYPE_IOCTL_TO_OTHERS, on the event-delivery
 * thread, with the same hold rule as "Write" (see TiloIoctlResult.keep). From `paramSize` on, the
 * record is a parameter part with a size and version of its own. */
typedef struct TiloIoctlArgs {
  uint32_t size;    /* TILO_IOCTL_ARGS_SIZE */
  uint32_t version; /* TILO_RECORD_VERSION */
  /* TILO_IOCTL_LOAD or TILO_IOCTL_EVENT. */
  uint32_t code;
  /* TILO_IOCTL_LOAD_PARAM_SIZE or TILO_IOCTL_EVENT_PARAM_SIZE. */
  uint32_t paramSize;
  /* TILO_RECORD_VERSION */
  uint32_t paramVersion;
  /* The event's payload length; 0 for TILO_IOCTL_LOAD. */
  uint32_t dataSize;
  /* The core's copy of the event's payload, as in TiloWriteArgs; null for TILO_IOCTL_LOAD. */
  const void* data;
} TiloIoctlArgs;

/* Result of "IOCTL". The core zeroes it and sets every field but `keep`. From `resultSize` on,
 * the record is a result part with a size and version of its own. */
typedef struct TiloIoctlResult {
  uint32_t size;    /* TILO_IOCTL_RESULT_SIZE */
  uint32_t version; /* TILO_RECORD_VERSION */
  /* The same code as in TiloIoctlArgs. */
  uint32_t code;
  uint32_t reserved0;
  /* Written by the plug-in for TILO_IOCTL_EVENT: as TiloWriteResult.keep. Not read for
   * TILO_IOCTL_LOAD. */
  uint32_t keep;
  /* TILO_IOCTL_RESULT_PART_SIZE */
  uint32_t resultSize;
  /* TILO_RECORD_VERSION */
  uint32_t resultVersion;
} TiloIoctlResult;

/* ---- Entry function types ------------------------------------------------------------------- */

/* Every entry takes the address of its argument record and of its result record and returns a
 * 32-bit int; the platform's standard C calling convention. Only the return value of "Load"
 * (0 = success) is judged; that of "Open" is recorded; the others are ignored.
 *
 * TiloPluginEntry is the type-erased form, as a symbol lookup yields it (and the only form of
 * "Seek", which takes no defined records). The typed forms below are what the core calls through;
 * a plug-in defines its exports with exactly these parameter types. */
typedef int32_t (*TiloPluginEntry)(void* args, void* result);
typedef int32_t (*TiloPluginLoadEntry)(const TiloLoadArgs* args, TiloPluginInfo* info);
typedef int32_t (*TiloPluginUnloadEntry)(const TiloUnloadArgs* args, TiloUnloadResult* result);
typedef int32_t (*TiloPluginOpenEntry)(const TiloOpenArgs* args, TiloOpenResult* result);
typedef int32_t (*TiloPluginCloseEntry)(const TiloCloseArgs* args, TiloCloseResult* result);
typedef int32_t (*TiloPluginReadEntry)(const TiloReadArgs* args, TiloReadResult* result);
typedef int32_t (*TiloPluginWriteEntry)(const TiloWriteArgs* args, TiloWriteResult* result);
typedef int32_t (*TiloPluginIoctlEntry)(const TiloIoctlArgs* args, TiloIoctlResult* result);

/* ---- Sizes the core writes into `size` ------------------------------------------------------ */

#define TILO_LOAD_ARGS_SIZE ((uint32_t)sizeof(TiloLoadArgs))
#define TILO_PLUGIN_INFO_SIZE ((uint32_t)sizeof(TiloPluginInfo))
#define TILO_OPEN_ARGS_SIZE ((uint32_t)sizeof(TiloOpenArgs))
#define TILO_OPEN_RESULT_SIZE ((uint32_t)sizeof(TiloOpenResult))
#define TILO_CLOSE_ARGS_SIZE ((uint32_t)sizeof(TiloCloseArgs))
#define TILO_CLOSE_RESULT_SIZE ((uint32_t)sizeof(TiloCloseResult))
#define TILO_UNLOAD_ARGS_SIZE ((uint32_t)sizeof(TiloUnloadArgs))
#define TILO_UNLOAD_RESULT_SIZE ((uint32_t)sizeof(TiloUnloadResult))
#define TILO_READ_ARGS_SIZE ((uint32_t)sizeof(TiloReadArgs))
#define TILO_READ_RESULT_SIZE ((uint32_t)sizeof(TiloReadResult))
#define TILO_WRITE_ARGS_SIZE ((uint32_t)sizeof(TiloWriteArgs))
#define TILO_WRITE_RESULT_SIZE ((uint32_t)sizeof(TiloWriteResult))
#define TILO_IOCTL_ARGS_SIZE ((uint32_t)sizeof(TiloIoctlArgs))
#define TILO_IOCTL_RESULT_SIZE ((uint32_t)sizeof(TiloIoctlResult))
#define TILO_CORE_EVENT_SIZE ((uint32_t)sizeof(TiloCoreEvent))
#define TILO_CORE_EVENT_RESULT_SIZE ((uint32_t)sizeof(TiloCoreEventResult))

/* `paramSize` of TiloIoctlArgs: code TILO_IOCTL_LOAD passes only the part's size and version; code
 * TILO_IOCTL_EVENT passes the whole part, through `data` (16 bytes on 32-bit, 20 on 64-bit). */
#define TILO_IOCTL_LOAD_PARAM_SIZE 8u
#define TILO_IOCTL_EVENT_PARAM_SIZE \
  ((uint32_t)(sizeof(TiloIoctlArgs) - offsetof(TiloIoctlArgs, paramSize)))
/* `resultSize` of TiloIoctlResult: the result part, `resultSize` and `resultVersion`. */
#define TILO_IOCTL_RESULT_PART_SIZE 8u

/* ---- The entries a plug-in defines ---------------------------------------------------------- */

/* Put before each entry a plug-in defines: it exports the entry under its plain C name (also
 * from C++ and from a build that hides every other symbol). */
#if defined(__GNUC__) || defined(__clang__)
#define TILO_PLUGIN_VISIBLE_ __attribute__((visibility("default")))
#define TILO_MAYBE_UNUSED_ __attribute__((unused))
#else
#define TILO_PLUGIN_VISIBLE_
#define TILO_MAYBE_UNUSED_
#endif
#ifdef __cplusplus
#define TILO_PLUGIN_EXPORT extern "C" TILO_PLUGIN_VISIBLE_
#else
#define TILO_PLUGIN_EXPORT TILO_PLUGIN_VISIBLE_
#endif

/* The eight entries, as the core calls them (see TiloPluginLoadEntry and the rest above). A plug-in
 * defines those it needs; only "Load" is required. These declarations are what makes the
 * compiler check a plug-in's definitions. "Seek" takes no defined records. */
TILO_PLUGIN_EXPORT int32_t Load(const TiloLoadArgs* args, TiloPluginInfo* info);
TILO_PLUGIN_EXPORT int32_t Unload(const TiloUnloadArgs* args, TiloUnloadResult* result);
TILO_PLUGIN_EXPORT int32_t Open(const TiloOpenArgs* args, TiloOpenResult* result);
TILO_PLUGIN_EXPORT int32_t Close(const TiloCloseArgs* args, TiloCloseResult* result);
TILO_PLUGIN_EXPORT int32_t Read(const TiloReadArgs* args, TiloReadResult* result);
TILO_PLUGIN_EXPORT int32_t Write(const TiloWriteArgs* args, TiloWriteResult* result);
TILO_PLUGIN_EXPORT int32_t Seek(void* args, void* result);
TILO_PLUGIN_EXPORT int32_t IOCTL(const TiloIoctlArgs* args, TiloIoctlResult* result);

/* ---- Filling an event ----------------------------------------------------------------------- */

/* Makes `event` a post: zeroes the whole record (body and padding included), sets `size` and
 * `version`, and the fields given. `data` is the payload's address (or null) and `dataSize` its
 * length; `requestKey` is 0 unless the event answers or names a request. Set body bytes, such as
 * body[TILO_SEQUENCE_START_INDEX], afterwards. For example, a queued event with a text payload:
 *
 *   TiloCoreEvent event;
 *   TiloEventInit(&event, MY_PLUGIN_ID, TILO_TYPE_SELECTOR_1, MY_CLASS, text, length, 0);
 *   TiloCoreEventResult result = {TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 0};
 *   callback(&event, &result);
 */
static inline TILO_MAYBE_UNUSED_ void TiloEventInit(TiloCoreEvent* event, uint32_t senderId,
                                                    uint32_t type, uint32_t eventClass,
                                                    const void* data, uint32_t dataSize,
                                                    uint32_t requestKey) {
  unsigned char* bytes = (unsigned char*)event;
  for (size_t i = 0; i < sizeof *event; ++i) {
    bytes[i] = 0;
  }
  event->size = TILO_CORE_EVENT_SIZE;
  event->version = TILO_RECORD_VERSION;
  event->fields.senderId = senderId;
  event->fields.type = type;
  event->fields.eventClass = eventClass;
  event->fields.data = data;
  event->fields.dataSize = dataSize;
  event->fields.requestKey = requestKey;
}

/* The same, each field by its name, so that none of the adjacent words (sender, type, class,
 * key) can take another's place: TILO_EVENT(...) initialises a TiloCoreEvent from designated
 * initialisers of its fields (C99 and later), with `size` and `version` set and every field not
 * named zero, body included. For the example above:
 *
 *   TiloCoreEvent event = TILO_EVENT(.senderId = MY_PLUGIN_ID, .type = TILO_TYPE_SELECTOR_1,
 *                                    .eventClass = MY_CLASS, .data = text, .dataSize = length);
 *
 * C++ has named setters instead (TiloEvent, at the end of this file). */
#define TILO_EVENT(...)                                                                     \
  {                                                                                         \
    .size = TILO_CORE_EVENT_SIZE, .version = TILO_RECORD_VERSION, .fields = { __VA_ARGS__ } \
  }

/* ---- Host services -------------------------------------------------------------------------- */

/* Functions the service itself exports for its plug-ins (the service executable and the check
 * tool both provide them, so a plug-in that calls them links nothing extra; a plug-in that does
 * not call them needs none of this). They find out which plug-in calls them from the address of
 * the call, so a plug-in never passes its ID or a handle. Any thread of the plug-in may call them,
 * inside an entry or from threads of its own, from the start of "Load" until "Unload" returns.
 * Called from code that is not a loaded plug-in's, they log untagged and find no settings.
 *
 * A call must come from the plug-in's own code: a function that does nothing but return the
 * value of tilo_config() may be compiled into a jump, and then the call seems to come from its
 * caller. Entry functions and threads of the plug-in call them directly, which always works. */

/* Levels of tilo_log, most severe first. Debug lines are shown only when the service runs with
 * --verbose (as the service's own debug lines). */
#define TILO_LOG_ERROR 1
#define TILO_LOG_WARNING 2
#define TILO_LOG_INFO 3
#define TILO_LOG_DEBUG 4

/* Logs one line, tagged with the calling plug-in's file name and ID ("plugin a.so 0x00012345: "
 * before the text; "ID ?" while Load has not returned), wherever the service logs: syslog as a
 * daemon, standard error in the console and foreground modes, as the service's own lines. The
 * format is printf's; the formatted text is never used as a format again. Control characters in
 * the text (a newline included) become spaces, so one call is always one line; a trailing
 * newline is dropped. Levels outside 1 to 4 count as the nearest one. Lines come out as they are
 * logged, from whichever thread. */
void tilo_log(int level, const char* format, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* The value for `key` in the calling plug-in's settings file, or NULL when the key is absent (or
 * the file is absent or was not used). The string stays valid until the plug-in's "Unload"
 * returns. Settings are read before "Load" and never change while the plug-in is loaded.
 *
 * The settings file is plugins/<name>.conf beside the plug-in, <name> being the plug-in's file
 * name without ".so" (printer.so reads printer.conf). Each line is `key = value`, a comment whose
 * first non-blank character is '#', or blank. Keys are made of A-Z a-z 0-9 _ . - and appear once;
 * the value is the rest of the line after the first '=', without surrounding blanks ('#' inside a
 * value is part of it). The file passes the same ownership and permission rule as the plug-in
 * file; a file that fails it, or has a malformed line, is reported (with its line number) and not
 * used at all: the plug-in still loads, and tilo_config() returns NULL for every key. */
const char* tilo_config(const char* key);

/* Full path of the calling plug-in's settings file, whether or not it exists; NULL for code that
 * is not a loaded plug-in's. Valid until "Unload" returns. */
const char* tilo_config_path(void);

/* ---- Settings keys (SDK 1.2) ---------------------------------------------------------------- */

/* The key at `index` (from 0) of the calling plug-in's settings, or NULL past the last one: a
 * plug-in walks the keys of its file with it, to tell a key it does not know (a typo) from one
 * it reads. Keys come in byte order, each once; the strings live as tilo_config()'s. With no
 * settings (no file, or one not used) the first call returns NULL. */
const char* tilo_config_key(unsigned index);

/* A plug-in may declare the keys its settings file may hold, as data the service reads without
 * running any of the plug-in's code. At file scope, in one source file of the plug-in:
 *
 *   TILO_SETTINGS_KEYS("servers host out.subject in.*.subject !token");
 *
 * Keys are separated by blanks; one that begins with '!' holds a secret; a '*' stands for one
 * part of a dotted name ("in.*.subject" admits "in.1.subject"). With a declaration, a key of the
 * settings file that none admits is refused alike by the service's start (the plug-in is not
 * loaded), by `tiloserver --check-config` and by tiloserver-plugin-check, each naming the key
 * and the nearest declared one: unknown setting "hots" (did you mean "host"?). Without one, any
 * key is taken, as before. The rules are in <tiloserver/tilo_settings_keys.h>. */
#define TILO_SYMBOL_SETTINGS_KEYS "tilo_plugin_settings_keys"
#if defined(__GNUC__) || defined(__clang__)
#ifdef __cplusplus
#define TILO_SETTINGS_KEYS(list)                                                                   \
  extern "C" __attribute__((visibility("default"), used)) const char tilo_plugin_settings_keys[] = \
      list
#else
#define TILO_SETTINGS_KEYS(list) \
  __attribute__((visibility("default"), used)) const char tilo_plugin_settings_keys[] = list
#endif
#endif

/* ---- Metrics and health (SDK 1.2) ------------------------------------------------------------ */

/* A plug-in may publish figures of its own beside the core's, on the service's metrics endpoint
 * (`tiloserver --metrics`), and say whether it is healthy. Like the functions above, these find
 * the calling plug-in from the address of the call; a plug-in built with an older header simply
 * does not call them. A plug-in that uses them needs a service of SDK 1.2 or newer: an older one
 * does not export them, and the dynamic loader refuses the plug-in at once ("undefined symbol").
 *
 * A metric is a counter (a count that only grows: events sent, errors) or a gauge (a level that
 * goes up and down: connections open, bytes waiting). On the endpoint it appears as
 *
 *   tiloserver_plugin_<name>_total{plugin="<file>",<labels>}   a counter
 *   tiloserver_plugin_<name>{plugin="<file>",<labels>}         a gauge
 *
 * where <file> is the plug-in's file name ("bridge.so") and <labels> what the plug-in gave at
 * registration. A counter's <name> may end in "_total" already; it is not doubled. Plug-ins that
 * register the same name share one metric family, told apart by their `plugin` label; its help
 * text is that of the first registration. Values are signed 64-bit integers. */

/* A registered metric: a handle owned by the service. Never freed by the plug-in. */
typedef struct TiloMetric TiloMetric;

/* Most metrics (distinct name and labels) one plug-in may register; registrations beyond it
 * return NULL and are logged. */
#define TILO_METRICS_PER_PLUGIN_MAX 128
/* Longest `name` (bytes), `labels` and `help`; a longer name or labels are refused, a longer
 * help is cut. */
#define TILO_METRIC_NAME_MAX 64
#define TILO_METRIC_LABELS_MAX 256
#define TILO_METRIC_HELP_MAX 256

/* Registers a counter or a gauge of the calling plug-in and returns its handle, starting at 0.
 *
 * `name` is made of lower-case letters, digits and '_', and does not begin with a digit
 * ([a-z_][a-z0-9_]*). A gauge's name may not end in "_total", which marks counters.
 * `labels` is NULL, "", or Prometheus label pairs separated by commas, as in
 * `reason="buffer_full"` or `queue="in",peer="b"`: names [a-zA-Z_][a-zA-Z0-9_]*, not beginning
 * with "__" and not "plugin" (the core adds that one), each at most once; values in double quotes,
 * with `\`, `"` and `\n` as escapes. Values may hold any text: bytes that are not UTF-8 are
 * shown as U+FFFD.
 * `help` is one line that says what is counted; NULL or "" gets a generic text. Control characters
 * become spaces.
 *
 * Registering the same name and labels again (in any order of the label pairs) returns the same
 * handle; the same name with other labels is another series of the same metric. Returns NULL, and
 * logs why, when an argument is invalid, when the name is already registered by this plug-in as
 * the other kind, when the plug-in has TILO_METRICS_PER_PLUGIN_MAX metrics already, or when the
 * calling plug-in cannot be recognised (see "Host services"). Every update function accepts NULL
 * and does nothing, so a plug-in need not test the handle.
 *
 * Any thread, from the moment "Load" is entered. The handle stays valid until the plug-in's
 * "Unload" has returned; the metric stays on the endpoint, with its last value, until the service
 * stops. Registration takes a lock: register once (in Load or Open) and keep the handle. */
TiloMetric* tilo_metric_counter(const char* name, const char* labels, const char* help);
TiloMetric* tilo_metric_gauge(const char* name, const char* labels, const char* help);

/* Adds `delta` to the metric. On a counter a negative delta is ignored; on a gauge it lowers the
 * value. One relaxed atomic addition, no lock, no call into the rest of the service: cheap enough
 * for every event on any thread. Values wrap around past INT64_MAX. */
void tilo_metric_add(TiloMetric* metric, int64_t delta);
/* Sets a gauge to `value`; ignored on a counter. One relaxed atomic store, no lock. */
void tilo_metric_set(TiloMetric* metric, int64_t value);

/* States of tilo_health. */
#define TILO_HEALTH_OK 0
#define TILO_HEALTH_DEGRADED 1
/* Longest reason kept (bytes); a longer one is cut. */
#define TILO_HEALTH_REASON_MAX 200

/* Reports the calling plug-in's health: TILO_HEALTH_OK, or TILO_HEALTH_DEGRADED with a short
 * reason ("no broker reachable"); the reason is ignored for OK and may be NULL. A plug-in is OK
 * until it says otherwise. While any plug-in is degraded the service's health check (`/health`)
 * answers 503 naming the plug-in and its reason; `/status` shows every plug-in's state. A change
 * of state is logged (a warning when it becomes degraded, an info line when it is OK again); a
 * new reason alone is not. Control characters in the reason become spaces.
 *
 * Returns 0, or -1 (and changes nothing) when `state` is neither value or the calling plug-in
 * cannot be recognised. Any thread, from the moment "Load" is entered until "Unload" returns;
 * takes a short lock of the plug-in's own. Calls from several threads at once are fine: the last
 * one wins. */
int tilo_health(int state, const char* reason);

/* ---- SDK version ---------------------------------------------------------------------------- */

/* The version of this header: major << 16 | minor. The minor number grows with additions that
 * leave older plug-ins working; the major number with changes that would not. */
#define TILO_SDK_VERSION_MAJOR 1
#define TILO_SDK_VERSION_MINOR 2
#define TILO_SDK_VERSION ((TILO_SDK_VERSION_MAJOR << 16) | TILO_SDK_VERSION_MINOR)
/* Name of the symbol below, as the service looks it up. */
#define TILO_SYMBOL_SDK_VERSION "tilo_plugin_sdk_version"

/* Every plug-in built with this header exports tilo_plugin_sdk_version, holding the version it
 * was built with; nothing to write for it. The service logs it for each plug-in and refuses a
 * plug-in built for a newer major version than its own; a plug-in without the symbol (built
 * before it existed) loads as ever. The definition is weak, so that every source file of a
 * plug-in may include this header and the linker keeps one copy. Defining
 * TILO_NO_SDK_VERSION_SYMBOL before the include leaves it out (the service's own sources do). */
#if !defined(TILO_NO_SDK_VERSION_SYMBOL) && (defined(__GNUC__) || defined(__clang__))
/* A const object has internal linkage in C++ unless declared extern; in C, "extern" beside an
 * initialiser draws a warning. */
#ifdef __cplusplus
#define TILO_SDK_VERSION_LINKAGE_ extern
#else
#define TILO_SDK_VERSION_LINKAGE_
#endif
__attribute__((weak, visibility("default"), used))
TILO_SDK_VERSION_LINKAGE_ const uint32_t tilo_plugin_sdk_version = TILO_SDK_VERSION;
#undef TILO_SDK_VERSION_LINKAGE_
#endif

/* ---- Short names ---------------------------------------------------------------------------- */

/* The names every plug-in written before the prefixed ones used, kept for them: CoreEvent for
 * TiloCoreEvent, PluginInfo for TiloPluginInfo, and so on, each the same type. A plug-in whose own
 * names would meet them (it may well have a PluginInfo of its own) defines TILO_NO_SHORT_NAMES
 * before it includes this header and sees only the prefixed names. */
#ifndef TILO_NO_SHORT_NAMES
typedef TiloCoreEventFields CoreEventFields;
typedef TiloCoreEvent CoreEvent;
typedef TiloCoreEventResult CoreEventResult;
typedef TiloCoreCallbackFunc CoreCallbackFunc;
typedef TiloLoadArgs LoadArgs;
typedef TiloPluginInfo PluginInfo;
typedef TiloOpenArgs OpenArgs;
typedef TiloOpenResult OpenResult;
typedef TiloCloseArgs CloseArgs;
typedef TiloCloseResult CloseResult;
typedef TiloUnloadArgs UnloadArgs;
typedef TiloUnloadResult UnloadResult;
typedef TiloReadArgs ReadArgs;
typedef TiloReadResult ReadResult;
typedef TiloWriteArgs WriteArgs;
typedef TiloWriteResult WriteResult;
typedef TiloIoctlArgs IoctlArgs;
typedef TiloIoctlResult IoctlResult;
typedef TiloPluginEntry PluginEntry;
typedef TiloPluginLoadEntry PluginLoadEntry;
typedef TiloPluginUnloadEntry PluginUnloadEntry;
typedef TiloPluginOpenEntry PluginOpenEntry;
typedef TiloPluginCloseEntry PluginCloseEntry;
typedef TiloPluginReadEntry PluginReadEntry;
typedef TiloPluginWriteEntry PluginWriteEntry;
typedef TiloPluginIoctlEntry PluginIoctlEntry;
#endif /* TILO_NO_SHORT_NAMES */

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
/* An event for C++, each field by its name (C++ has designated initialisers only from C++20, and
 * then only in declaration order): every field zero, body included, `size` and `version` set, and
 * then the fields named. For the example of TiloEventInit:
 *
 *   TiloCoreEvent event = TiloEvent().Sender(MY_PLUGIN_ID).Type(TILO_TYPE_SELECTOR_1)
 *                             .Class(MY_CLASS).Payload(text, length);
 */
class TiloEvent {
 public:
  TiloEvent() : m_event() {
    m_event.size = TILO_CORE_EVENT_SIZE;
    m_event.version = TILO_RECORD_VERSION;
  }
  TiloEvent& Sender(uint32_t senderId) {
    m_event.fields.senderId = senderId;
    return *this;
  }
  TiloEvent& Type(uint32_t type) {
    m_event.fields.type = type;
    return *this;
  }
  TiloEvent& Class(uint32_t eventClass) {
    m_event.fields.eventClass = eventClass;
    return *this;
  }
  TiloEvent& Key(uint32_t requestKey) {
    m_event.fields.requestKey = requestKey;
    return *this;
  }
  TiloEvent& Payload(const void* data, uint32_t dataSize) {
    m_event.fields.data = data;
    m_event.fields.dataSize = dataSize;
    return *this;
  }
  operator TiloCoreEvent() const { return m_event; }

 private:
  TiloCoreEvent m_event;
};
#endif

/* ---- Layout checks -------------------------------------------------------------------------- */

/* Every offset and size of the records above, for 32-bit targets (four-byte pointers) and for
 * 64-bit targets (the same fields, pointers widened to eight bytes and 8-aligned). TILO_ABI_(a, b)
 * picks a on 32-bit and b on 64-bit. */

#ifdef __cplusplus
#define TILO_STATIC_ASSERT_(condition, message) static_assert(condition, message)
#else
#define TILO_STATIC_ASSERT_(condition, message) _Static_assert(condition, message)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
#define TILO_ABI_(bits32, bits64) (bits32)
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#define TILO_ABI_(bits32, bits64) (bits64)
#else
#error "tilo_plugin.h: only 32-bit and 64-bit targets are supported"
#endif

#define TILO_CHECK_SIZE_(record, bytes) \
  TILO_STATIC_ASSERT_(sizeof(record) == (bytes), "size of " #record)
#define TILO_CHECK_OFFSET_(record, field, offset) \
  TILO_STATIC_ASSERT_(offsetof(record, field) == (offset), "offset of " #record "." #field)
/* A field of the shared event part, at its offset in the enclosing record. */
#define TILO_CHECK_EVENT_OFFSET_(record, field, offset)                                            \
  TILO_STATIC_ASSERT_(offsetof(record, fields) + offsetof(TiloCoreEventFields, field) == (offset), \
                      "offset of " #record ".fields." #field)

TILO_STATIC_ASSERT_(sizeof(TiloCoreCallbackFunc) == sizeof(void*),
                    "function pointers are data-sized");

TILO_CHECK_SIZE_(TiloLoadArgs, TILO_ABI_(16, 24));
TILO_CHECK_OFFSET_(TiloLoadArgs, size, 0);
TILO_CHECK_OFFSET_(TiloLoadArgs, version, 4);
TILO_CHECK_OFFSET_(TiloLoadArgs, core, 8);
TILO_CHECK_OFFSET_(TiloLoadArgs, callback, TILO_ABI_(12, 16));

TILO_CHECK_SIZE_(TiloPluginInfo, 64);
TILO_CHECK_OFFSET_(TiloPluginInfo, size, 0);
TILO_CHECK_OFFSET_(TiloPluginInfo, version, 4);
TILO_CHECK_OFFSET_(TiloPluginInfo, pluginId, 8);
TILO_CHECK_OFFSET_(TiloPluginInfo, interestMask, 12);
TILO_CHECK_OFFSET_(TiloPluginInfo, interestMask[5], 32);
TILO_CHECK_OFFSET_(TiloPluginInfo, reserved0, 48);
TILO_CHECK_OFFSET_(TiloPluginInfo, loadIoctl, 52);
TILO_CHECK_OFFSET_(TiloPluginInfo, reserved1, 53);
TILO_CHECK_OFFSET_(TiloPluginInfo, acceptsRead, 54);
TILO_CHECK_OFFSET_(TiloPluginInfo, acceptsWrite, 55);
TILO_CHECK_OFFSET_(TiloPluginInfo, reserved2, 56);
TILO_CHECK_OFFSET_(TiloPluginInfo, loadError, 60);

TILO_CHECK_SIZE_(TiloOpenArgs, 20);
TILO_CHECK_OFFSET_(TiloOpenArgs, size, 0);
TILO_CHECK_OFFSET_(TiloOpenArgs, version, 4);
TILO_CHECK_OFFSET_(TiloOpenArgs, reserved0, 8);
TILO_CHECK_OFFSET_(TiloOpenArgs, reserved1, 12);
TILO_CHECK_OFFSET_(TiloOpenArgs, reserved2, 16);

TILO_CHECK_SIZE_(TiloOpenResult, 16);
TILO_CHECK_OFFSET_(TiloOpenResult, size, 0);
TILO_CHECK_OFFSET_(TiloOpenResult, version, 4);
TILO_CHECK_OFFSET_(TiloOpenResult, reserved0, 8);
TILO_CHECK_OFFSET_(TiloOpenResult, reserved1, 12);

TILO_CHECK_SIZE_(TiloCloseArgs, 12);
TILO_CHECK_OFFSET_(TiloCloseArgs, size, 0);
TILO_CHECK_OFFSET_(TiloCloseArgs, version, 4);
TILO_CHECK_OFFSET_(TiloCloseArgs, reserved0, 8);

TILO_CHECK_SIZE_(TiloCloseResult, 12);
TILO_CHECK_OFFSET_(TiloCloseResult, size, 0);
TILO_CHECK_OFFSET_(TiloCloseResult, version, 4);
TILO_CHECK_OFFSET_(TiloCloseResult, reserved0, 8);

TILO_CHECK_SIZE_(TiloUnloadArgs, 8);
TILO_CHECK_OFFSET_(TiloUnloadArgs, size, 0);
TILO_CHECK_OFFSET_(TiloUnloadArgs, version, 4);

TILO_CHECK_SIZE_(TiloUnloadResult, 12);
TILO_CHECK_OFFSET_(TiloUnloadResult, size, 0);
TILO_CHECK_OFFSET_(TiloUnloadResult, version, 4);
TILO_CHECK_OFFSET_(TiloUnloadResult, reserved0, 8);

TILO_CHECK_SIZE_(TiloReadArgs, TILO_ABI_(28, 40));
TILO_CHECK_OFFSET_(TiloReadArgs, size, 0);
TILO_CHECK_OFFSET_(TiloReadArgs, version, 4);
TILO_CHECK_OFFSET_(TiloReadArgs, reserved0, 8);
TILO_CHECK_OFFSET_(TiloReadArgs, onCallThread, 12);
TILO_CHECK_OFFSET_(TiloReadArgs, reserved1, 13);
TILO_CHECK_OFFSET_(TiloReadArgs, dataSize, 16);
TILO_CHECK_OFFSET_(TiloReadArgs, data, TILO_ABI_(20, 24));
TILO_CHECK_OFFSET_(TiloReadArgs, requestKey, TILO_ABI_(24, 32));

TILO_CHECK_SIZE_(TiloReadResult, 20);
TILO_CHECK_OFFSET_(TiloReadResult, size, 0);
TILO_CHECK_OFFSET_(TiloReadResult, version, 4);
TILO_CHECK_OFFSET_(TiloReadResult, reserved0, 8);
TILO_CHECK_OFFSET_(TiloReadResult, reserved1, 12);
TILO_CHECK_OFFSET_(TiloReadResult, reserved2, 16);

TILO_CHECK_SIZE_(TiloCoreEventFields, TILO_ABI_(176, 184));

TILO_CHECK_SIZE_(TiloWriteArgs, TILO_ABI_(192, 200));
TILO_CHECK_OFFSET_(TiloWriteArgs, size, 0);
TILO_CHECK_OFFSET_(TiloWriteArgs, version, 4);
TILO_CHECK_OFFSET_(TiloWriteArgs, reserved0, 8);
TILO_CHECK_OFFSET_(TiloWriteArgs, onCallThread, 12);
TILO_CHECK_OFFSET_(TiloWriteArgs, reserved1, 13);
TILO_CHECK_OFFSET_(TiloWriteArgs, fields, 16);
TILO_CHECK_EVENT_OFFSET_(TiloWriteArgs, dataSize, 16);
TILO_CHECK_EVENT_OFFSET_(TiloWriteArgs, data, TILO_ABI_(20, 24));
TILO_CHECK_EVENT_OFFSET_(TiloWriteArgs, senderId, TILO_ABI_(24, 32));
TILO_CHECK_EVENT_OFFSET_(TiloWriteArgs, requestKey, TILO_ABI_(28, 36));
TILO_CHECK_EVENT_OFFSET_(TiloWriteArgs, type, TILO_ABI_(32, 40));
TILO_CHECK_EVENT_OFFSET_(TiloWriteArgs, eventClass, TILO_ABI_(36, 44));
TILO_CHECK_EVENT_OFFSET_(TiloWriteArgs, body, TILO_ABI_(40, 48));

TILO_CHECK_SIZE_(TiloWriteResult, 24);
TILO_CHECK_OFFSET_(TiloWriteResult, size, 0);
TILO_CHECK_OFFSET_(TiloWriteResult, version, 4);
TILO_CHECK_OFFSET_(TiloWriteResult, reserved0, 8);
TILO_CHECK_OFFSET_(TiloWriteResult, reserved1, 12);
TILO_CHECK_OFFSET_(TiloWriteResult, reserved2, 16);
TILO_CHECK_OFFSET_(TiloWriteResult, keep, 20);

TILO_CHECK_SIZE_(TiloIoctlArgs, TILO_ABI_(28, 32));
TILO_CHECK_OFFSET_(TiloIoctlArgs, size, 0);
TILO_CHECK_OFFSET_(TiloIoctlArgs, version, 4);
TILO_CHECK_OFFSET_(TiloIoctlArgs, code, 8);
TILO_CHECK_OFFSET_(TiloIoctlArgs, paramSize, 12);
TILO_CHECK_OFFSET_(TiloIoctlArgs, paramVersion, 16);
TILO_CHECK_OFFSET_(TiloIoctlArgs, dataSize, 20);
TILO_CHECK_OFFSET_(TiloIoctlArgs, data, 24);
TILO_STATIC_ASSERT_(TILO_IOCTL_EVENT_PARAM_SIZE == TILO_ABI_(16, 20), "IOCTL event part size");

TILO_CHECK_SIZE_(TiloIoctlResult, 28);
TILO_CHECK_OFFSET_(TiloIoctlResult, size, 0);
TILO_CHECK_OFFSET_(TiloIoctlResult, version, 4);
TILO_CHECK_OFFSET_(TiloIoctlResult, code, 8);
TILO_CHECK_OFFSET_(TiloIoctlResult, reserved0, 12);
TILO_CHECK_OFFSET_(TiloIoctlResult, keep, 16);
TILO_CHECK_OFFSET_(TiloIoctlResult, resultSize, 20);
TILO_CHECK_OFFSET_(TiloIoctlResult, resultVersion, 24);

TILO_CHECK_SIZE_(TiloCoreEvent, TILO_ABI_(184, 192));
TILO_CHECK_OFFSET_(TiloCoreEvent, size, 0);
TILO_CHECK_OFFSET_(TiloCoreEvent, version, 4);
TILO_CHECK_OFFSET_(TiloCoreEvent, fields, 8);
TILO_CHECK_EVENT_OFFSET_(TiloCoreEvent, dataSize, 8);
TILO_CHECK_EVENT_OFFSET_(TiloCoreEvent, data, TILO_ABI_(12, 16));
TILO_CHECK_EVENT_OFFSET_(TiloCoreEvent, senderId, TILO_ABI_(16, 24));
TILO_CHECK_EVENT_OFFSET_(TiloCoreEvent, requestKey, TILO_ABI_(20, 28));
TILO_CHECK_EVENT_OFFSET_(TiloCoreEvent, type, TILO_ABI_(24, 32));
TILO_CHECK_EVENT_OFFSET_(TiloCoreEvent, eventClass, TILO_ABI_(28, 36));
TILO_CHECK_EVENT_OFFSET_(TiloCoreEvent, body, TILO_ABI_(32, 40));
TILO_CHECK_EVENT_OFFSET_(TiloCoreEvent, body[TILO_SEQUENCE_START_INDEX], TILO_ABI_(50, 58));

TILO_CHECK_SIZE_(TiloCoreEventResult, 12);
TILO_CHECK_OFFSET_(TiloCoreEventResult, size, 0);
TILO_CHECK_OFFSET_(TiloCoreEventResult, version, 4);
TILO_CHECK_OFFSET_(TiloCoreEventResult, resultCode, 8);

/* The selector bits, in selector order. */
TILO_STATIC_ASSERT_(TILO_TYPE_SELECTOR(0) == TILO_TYPE_SELECTOR_0 &&
                        TILO_TYPE_SELECTOR(1) == TILO_TYPE_SELECTOR_1 &&
                        TILO_TYPE_SELECTOR(2) == TILO_TYPE_SELECTOR_2 &&
                        TILO_TYPE_SELECTOR(3) == TILO_TYPE_SELECTOR_3 &&
                        TILO_TYPE_SELECTOR(4) == TILO_TYPE_SELECTOR_4 &&
                        TILO_TYPE_SELECTOR(5) == TILO_TYPE_SELECTOR_5 &&
                        TILO_TYPE_SELECTOR(6) == TILO_TYPE_SELECTOR_6 &&
                        TILO_TYPE_SELECTOR(7) == TILO_TYPE_SELECTOR_7 &&
                        TILO_TYPE_SELECTOR(8) == TILO_TYPE_SELECTOR_8,
                    "selector bits");

#undef TILO_CHECK_EVENT_OFFSET_
#undef TILO_CHECK_OFFSET_
#undef TILO_CHECK_SIZE_
#undef TILO_ABI_
#undef TILO_STATIC_ASSERT_

#endif /* TILO_PLUGIN_H_ */
