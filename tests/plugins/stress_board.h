/* What the stress plug-in reports to the test that hosts it in-process: one note per post it
 * makes and per delivery or request it receives. The test owns the board and hands its address
 * to each copy of the plug-in through the copy's configuration ("board <address>"); the copies
 * call `note` from any thread, so the test's handler must be thread-safe. Plain C, shared by the
 * plug-in (C) and the test (C++). */
#ifndef TILO_STRESS_BOARD_H_
#define TILO_STRESS_BOARD_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a note is about. */
enum StressNoteKind {
  STRESS_POSTED = 1,   /* a post returned: every field but receiver/via */
  STRESS_RECEIVED = 2, /* a Write or event IOCTL of a stress event arrived at `receiver` */
  STRESS_READ = 3,     /* a Read with request key `key` arrived at `receiver` */
  STRESS_CORRUPT = 4   /* a payload or body did not hold what its poster wrote */
};

/* What a post was meant to be, hence which result it must get. */
enum StressPostKind {
  STRESS_QUEUED = 1, /* an event with a sender, no key: 0 */
  STRESS_STREAM = 2, /* a stream event: the code the sequence model predicts */
  STRESS_ANSWER = 3, /* an answer from a Read serving `key`: 0, or 1 once `key` is cancelled */
  STRESS_STRAY_ANSWER = 4, /* a keyed event from a thread serving no request: 1 */
  STRESS_REQUEST = 5,      /* sender 0: 0 */
  STRESS_CANCEL = 6,       /* sender 0, type 0x1000: 0 */
  STRESS_RELEASE = 7       /* a release of a buffer not held (never held, foreign, double): 0 */
};

/* Via which entry a delivery arrived. */
enum StressVia { STRESS_VIA_WRITE = 1, STRESS_VIA_IOCTL = 2 };

typedef struct StressNote {
  uint32_t kind;     /* StressNoteKind */
  uint32_t postKind; /* StressPostKind (posted notes) */
  uint32_t plugin;   /* index of the noting copy */
  uint32_t stream;   /* posted/received: the posting thread's number, unique in the process */
  uint32_t seq;      /* posted/received: the post's number in its stream, from 1 */
  uint32_t sender;   /* senderId of the event */
  uint32_t type;
  uint32_t eventClass;
  uint32_t key;
  uint32_t via;      /* StressVia (received notes) */
  uint32_t dataSize; /* posted notes: the payload's length (0: none) */
  int32_t result;    /* posted notes: the result code */
  int32_t expected;  /* posted stream notes: the code the plug-in's sequence model predicted */
  uint64_t began;    /* posted notes: a ticket taken before the post */
  uint64_t ended;    /* posted notes: a ticket taken after it returned */
} StressNote;

typedef struct StressBoard {
  /* Called by the plug-ins; thread-safe. */
  void (*note)(void* context, const StressNote* note);
  void* context;
  /* Ticket counter shared by every copy and the test (atomic builtins only). */
  uint64_t clock;
  /* Non-zero: posting threads stop posting (they still run until Unload). */
  uint32_t quiet;
  /* Posting threads and Read calls currently running. */
  uint32_t active;
  /* Buffers currently kept by all copies. */
  uint32_t kept;
  /* Read calls with a request key currently running. Posters make no request while there are
   * many: every request starts a thread per matching reader, and on a slow (sanitizer) build
   * they would pile up faster than they end. */
  uint32_t reading;
} StressBoard;

/* The first bytes of a stress event's body; the rest of the body is zero. */
typedef struct StressBody {
  uint32_t magic; /* STRESS_MAGIC */
  uint32_t stream;
  uint32_t seq;
  uint32_t payloadSeed;
} StressBody;

#define STRESS_MAGIC 0x57524553u

#ifdef __cplusplus
}
#endif

#endif
