/* tilo_settings_keys.h -- how tiloserver judges the keys of a plug-in's settings file against the
 * keys the plug-in declares (TILO_SETTINGS_KEYS in tilo_plugin.h).
 *
 * The service's start, `tiloserver --check-config` and tiloserver-plugin-check all judge with
 * these functions, so they refuse the same key with the same suggestion. Optional for a plug-in:
 * it needs only tilo_plugin.h to declare its keys. Plain C (C11 or C++), header-only,
 * <stddef.h> alone; pure functions, any thread.
 *
 * A declaration is a list of keys separated by blanks. A key that begins with '!' holds a secret
 * (the '!' is not part of the key). A '*' in a key stands for one part of a dotted name: one or
 * more characters other than '.', so "in.*.subject" admits "in.1.subject" and "in.main.subject"
 * but neither "in..subject" nor "in.1.2.subject".
 */
#ifndef TILOSERVER_TILO_SETTINGS_KEYS_H
#define TILOSERVER_TILO_SETTINGS_KEYS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline int tilo_keys_blank_(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* Whether `key` (NUL-terminated) is what pattern[0, length) admits. */
static inline int tilo_keys_match_(const char* pattern, size_t length, const char* key) {
  size_t p = 0;
  while (p < length) {
    if (pattern[p] == '*') {
      if (*key == '\0' || *key == '.') {
        return 0; /* '*' stands for one character at least */
      }
      while (*key != '\0' && *key != '.') {
        ++key;
      }
      ++p;
    } else if (*key != pattern[p]) {
      return 0;
    } else {
      ++key;
      ++p;
    }
  }
  return *key == '\0';
}

/* Calls on each declared key of `list` in turn: its text (without the '!'), its length and
 * whether it is secret; stops early when `visit` returns non-zero and returns that. */
static inline int tilo_keys_each_(const char* list,
                                  int (*visit)(const char* key, size_t length, int secret,
                                               void* context),
                                  void* context) {
  while (*list != '\0') {
    while (tilo_keys_blank_(*list)) {
      ++list;
    }
    if (*list == '\0') {
      break;
    }
    int secret = *list == '!';
    const char* begin = list + secret;
    const char* end = begin;
    while (*end != '\0' && !tilo_keys_blank_(*end)) {
      ++end;
    }
    int result = end > begin ? visit(begin, (size_t)(end - begin), secret, context) : 0;
    if (result != 0) {
      return result;
    }
    list = end;
  }
  return 0;
}

typedef struct TiloKeysFind_ {
  const char* key;
  int secret;
} TiloKeysFind_;

static inline int tilo_keys_find_visit_(const char* pattern, size_t length, int secret,
                                        void* context) {
  TiloKeysFind_* find = (TiloKeysFind_*)context;
  if (!tilo_keys_match_(pattern, length, find->key)) {
    return 0;
  }
  find->secret = secret;
  return 1;
}

/* 1 when `key` is one the declaration `list` admits (and then, with `secret` given, whether the
 * key that admits it holds a secret), else 0. */
static inline int tilo_settings_key_declared(const char* list, const char* key, int* secret) {
  TiloKeysFind_ find = {key, 0};
  int found = tilo_keys_each_(list, tilo_keys_find_visit_, &find);
  if (found && secret != NULL) {
    *secret = find.secret;
  }
  return found;
}

#define TILO_KEYS_LONGEST_ 128

typedef struct TiloKeysNearest_ {
  const char* key;
  size_t keyLength;
  size_t best;
  const char* nearest;
  size_t nearestLength;
} TiloKeysNearest_;

static inline int tilo_keys_nearest_visit_(const char* pattern, size_t length, int secret,
                                           void* context) {
  TiloKeysNearest_* near = (TiloKeysNearest_*)context;
  size_t row[TILO_KEYS_LONGEST_ + 1];
  size_t i, j;
  (void)secret;
  if (length > TILO_KEYS_LONGEST_) {
    return 0;
  }
  /* Single-character edits from the key to the declared key, as written. */
  for (j = 0; j <= length; ++j) {
    row[j] = j;
  }
  for (i = 1; i <= near->keyLength; ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (j = 1; j <= length; ++j) {
      size_t above = row[j];
      size_t best = row[j] + 1;
      if (row[j - 1] + 1 < best) {
        best = row[j - 1] + 1;
      }
      if (diagonal + (near->key[i - 1] == pattern[j - 1] ? 0 : 1) < best) {
        best = diagonal + (near->key[i - 1] == pattern[j - 1] ? 0 : 1);
      }
      row[j] = best;
      diagonal = above;
    }
  }
  if (row[length] < near->best) {
    near->best = row[length];
    near->nearest = pattern;
    near->nearestLength = length;
  }
  return 0;
}

/* The declared key of `list` nearest to `key` (the fewest single-character edits), written into
 * `out` (`room` bytes, NUL-terminated) as it is declared, '*' included; 0 with "" when none is
 * within a third of the key's length (at least 2 edits): a farther one would mislead. */
static inline int tilo_settings_key_nearest(const char* list, const char* key, char* out,
                                            size_t room) {
  TiloKeysNearest_ near;
  size_t limit;
  near.key = key;
  near.keyLength = 0;
  while (key[near.keyLength] != '\0') {
    ++near.keyLength;
  }
  near.best = (size_t)-1;
  near.nearest = NULL;
  near.nearestLength = 0;
  if (room == 0) {
    return 0;
  }
  out[0] = '\0';
  if (near.keyLength > TILO_KEYS_LONGEST_) {
    return 0;
  }
  tilo_keys_each_(list, tilo_keys_nearest_visit_, &near);
  limit = near.keyLength / 3 > 2 ? near.keyLength / 3 : 2;
  if (near.nearest == NULL || near.best > limit || near.nearestLength + 1 > room) {
    return 0;
  }
  for (size_t i = 0; i < near.nearestLength; ++i) {
    out[i] = near.nearest[i];
  }
  out[near.nearestLength] = '\0';
  return 1;
}

#undef TILO_KEYS_LONGEST_

#ifdef __cplusplus
}
#endif

#endif
