/* ticker.c -- an example plug-in that produces events.
 *
 * Once a second, on a thread of its own, the ticker posts a small text event ("tick 1",
 * "tick 2", ...) that any plug-in whose interest masks admit it receives through "Write" (the
 * printer example does). It shows the whole life of a plug-in that runs its own thread:
 *
 *   Load    tells the core who the plug-in is and keeps the core's callback;
 *   Open    starts the thread;
 *   Close   stops the thread and waits for it, promptly, without waiting out the second;
 *   Unload  releases what Load set up. The library is closed right after it returns, so no
 *           thread of the plug-in may still run by then.
 *
 * Entries the ticker has no use for ("Read", "Write", "IOCTL") are simply not exported; the core
 * skips them.
 *
 * Threads: the core may call the callback from any thread, and calls into one plug-in are not
 * serialised, so everything the ticker thread and the entries share is either set before the
 * thread starts (the callback) or guarded by `g_lock` (the stop request).
 */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, pthread_condattr_setclock */

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <tiloserver/tilo_plugin.h>

/* The build hides every symbol by default; TILO_PLUGIN_EXPORT marks the entries the core looks
 * up, and the header's declarations of them make the compiler check their parameter types. */

/* This plug-in's ID: the `senderId` of its events. Unique among the loaded plug-ins. */
#define TICKER_PLUGIN_ID 0x00010001u
/* What the ticks are: selector 1 makes the receivers' `interestMask[1]` apply. The class has no
 * top-byte bits, so delivery folding leaves it as it is (1), and it is not a stream event. */
#define TICKER_EVENT_TYPE TILO_TYPE_SELECTOR_1
#define TICKER_EVENT_CLASS 0x00000001u
/* Time between two ticks. */
#define TICKER_PERIOD_SECONDS 1

/* The core's callback, copied from TiloLoadArgs in Load. Written before the ticker thread is
 * created and only read afterwards, so the thread creation orders it for the thread. */
static TiloCoreCallbackFunc g_callback;

/* Guards the stop request and the wake-up of the ticker thread. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
/* Signalled by Close to cut the ticker thread's wait short. It measures its time-outs on the
 * monotonic clock, so setting the wall clock neither stalls nor hurries the ticks. */
static pthread_cond_t g_wake;
/* Set by Close, under g_lock: the ticker thread should end. */
static int g_stopRequested;
/* Whether g_thread runs and still has to be joined. Touched by Open, Close and Unload only, which
 * the core calls one after another. */
static int g_threadRunning;
static pthread_t g_thread;

/* Posts tick number `count` as a queued event and logs a refusal through the service. */
static void PostTick(unsigned count) {
  char text[32];
  int length = snprintf(text, sizeof text, "tick %u", count);

  /* The record and the payload may live on the stack: the core copies what it keeps before the
   * callback returns. The payload is just the characters; receivers get `dataSize` bytes and no
   * terminating NUL. */
  TiloCoreEvent event;
  TiloEventInit(&event, TICKER_PLUGIN_ID /* a sender makes it a queued event */, TICKER_EVENT_TYPE,
                TICKER_EVENT_CLASS, text, (uint32_t)length, 0 /* not the answer to a request */);

  TiloCoreEventResult result;
  memset(&result, 0, sizeof result);
  result.size = TILO_CORE_EVENT_RESULT_SIZE;
  result.version = TILO_RECORD_VERSION;

  g_callback(&event, &result); /* always returns 0; the outcome is in resultCode */
  if (result.resultCode != TILO_RESULT_DONE) {
    tilo_log(TILO_LOG_WARNING, "tick %u refused: result code %d", count, (int)result.resultCode);
  }
}

/* The ticker thread: waits until the next whole period since it started, posts, and repeats
 * until Close asks it to stop. Deadlines count from the start, so ticks do not drift by the
 * time each post takes. */
static void* TickerMain(void* unused) {
  (void)unused;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  unsigned count = 0;

  pthread_mutex_lock(&g_lock);
  for (;;) {
    deadline.tv_sec += TICKER_PERIOD_SECONDS;
    /* The loop also absorbs spurious wake-ups: only a stop request or the deadline ends it. */
    int waited = 0;
    while (!g_stopRequested && waited != ETIMEDOUT) {
      waited = pthread_cond_timedwait(&g_wake, &g_lock, &deadline);
    }
    if (g_stopRequested) {
      break;
    }
    /* Never call the core while holding a lock of one's own: the call may take a while, and
     * Close would wait on the lock instead of getting through at once. */
    pthread_mutex_unlock(&g_lock);
    PostTick(++count);
    pthread_mutex_lock(&g_lock);
  }
  pthread_mutex_unlock(&g_lock);
  return NULL;
}

/* Asks the ticker thread to stop, wakes it and waits until it has ended. Does nothing when the
 * thread does not run. */
static void StopTicker(void) {
  if (!g_threadRunning) {
    return;
  }
  pthread_mutex_lock(&g_lock);
  g_stopRequested = 1;
  pthread_cond_signal(&g_wake);
  pthread_mutex_unlock(&g_lock);
  pthread_join(g_thread, NULL);
  g_threadRunning = 0;
}

/* Called once, first. Fills in `info` (the core has zeroed it) and keeps the callback. Returns
 * 0 on success; anything else, or a non-zero `loadError`, and the core calls nothing else. */
TILO_PLUGIN_EXPORT int32_t Load(const TiloLoadArgs* args, TiloPluginInfo* info) {
  /* Keep the callback itself, not `args`: the record lives only for this call. */
  g_callback = args->callback;

  pthread_condattr_t attributes;
  if (pthread_condattr_init(&attributes) != 0) {
    info->loadError = 1;
    return 1;
  }
  int failed = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) != 0 ||
               pthread_cond_init(&g_wake, &attributes) != 0;
  pthread_condattr_destroy(&attributes);
  if (failed) {
    info->loadError = 1;
    return 1;
  }

  info->pluginId = TICKER_PLUGIN_ID;
  /* The ticker only posts. All interest masks stay 0 and it takes neither Write nor Read. */
  info->acceptsWrite = 0;
  info->acceptsRead = 0;
  info->loadIoctl = 0;
  return 0;
}

/* Called once, after every plug-in has loaded. Starts the ticker thread. The return value is
 * only recorded by the core: a ticker whose thread did not start stays loaded, silent. */
TILO_PLUGIN_EXPORT int32_t Open(const TiloOpenArgs* args, TiloOpenResult* result) {
  (void)args;
  (void)result;
  pthread_mutex_lock(&g_lock);
  g_stopRequested = 0;
  pthread_mutex_unlock(&g_lock);

  if (pthread_create(&g_thread, NULL, TickerMain, NULL) != 0) {
    tilo_log(TILO_LOG_ERROR, "cannot start the ticker thread");
    return 1;
  }
  g_threadRunning = 1;
  return 0;
}

/* Called once at stop. Ends the ticker thread; it posts nothing after Close returns. */
TILO_PLUGIN_EXPORT int32_t Close(const TiloCloseArgs* args, TiloCloseResult* result) {
  (void)args;
  (void)result;
  StopTicker();
  return 0;
}

/* Called last; the library is closed right after. Close has stopped the thread already; stopping
 * it here again costs nothing and keeps the rule that no thread outlives the library. */
TILO_PLUGIN_EXPORT int32_t Unload(const TiloUnloadArgs* args, TiloUnloadResult* result) {
  (void)args;
  (void)result;
  StopTicker();
  pthread_cond_destroy(&g_wake);
  g_callback = NULL;
  return 0;
}
