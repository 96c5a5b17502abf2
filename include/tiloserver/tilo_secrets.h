/* tilo_secrets.h -- the one rule by which tiloserver shows settings that may hold secrets.
 *
 * The service's log, its plug-in check tool and plug-ins that print their own settings (the NATS
 * bridge does) show a value through this rule, so that an operator who pastes their output
 * pastes no password. Optional: a plug-in needs only tilo_plugin.h. Plain C (C11 or C++),
 * header-only, <stddef.h> alone; pure functions, any thread.
 *
 * The rule:
 *  - A secret setting is shown as "<hidden>", whole. A setting is secret when its key names one
 *    (tilo_secret_key: any of its words, split at '.', '_' and '-', in any case, is one of token,
 *    password, passwd, pass, pwd, secret, credentials, creds, key, apikey, jwt, seed, nkey, auth,
 *    authorization, cookie, private, pem, or the key ends in token, password, passwd, secret,
 *    credentials, creds or apikey), or when its value looks like one (tilo_secret_value: an HTTP
 *    authorization such as "Bearer ..." or "Basic ...", or a PEM block "-----BEGIN ...").
 *  - In every other value, the user information of each URL is masked: everything between
 *    "://" and the last '@' before the next "://" (or the end of the value) becomes "<hidden>",
 *    whatever the password holds ('/', '?', '#', ':', '@', ',' and blanks included), so
 *    "nats://alice:pa/ss@host:4222" is shown as "nats://<hidden>@host:4222". A URL without '@'
 *    is shown unchanged.
 */
#ifndef TILOSERVER_TILO_SECRETS_H
#define TILOSERVER_TILO_SECRETS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TILO_HIDDEN "<hidden>"

static inline char tilo_secrets_lower_(char c) {
  return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

/* Whether text[0, length) equals `word` (lower case), in any case. */
static inline int tilo_secrets_is_(const char* text, size_t length, const char* word) {
  size_t i = 0;
  for (; i < length && word[i] != '\0'; ++i) {
    if (tilo_secrets_lower_(text[i]) != word[i]) {
      return 0;
    }
  }
  return i == length && word[i] == '\0';
}

/* 1 when the setting named `key` holds a secret, by its name alone. */
static inline int tilo_secret_key(const char* key) {
  static const char* const words[] = {"token",  "password",    "passwd", "pass", "pwd",
                                      "secret", "credentials", "creds",  "key",  "apikey",
                                      "jwt",    "seed",        "nkey",   "auth", "authorization",
                                      "cookie", "private",     "pem",    NULL};
  static const char* const tails[] = {"token",       "password", "passwd", "secret",
                                      "credentials", "creds",    "apikey", NULL};
  size_t length = 0;
  size_t start = 0;
  size_t end;
  size_t i;
  while (key[length] != '\0') {
    ++length;
  }
  for (end = 0; end <= length; ++end) {
    if (end == length || key[end] == '.' || key[end] == '_' || key[end] == '-') {
      for (i = 0; words[i] != NULL; ++i) {
        if (tilo_secrets_is_(key + start, end - start, words[i])) {
          return 1;
        }
      }
      start = end + 1;
    }
  }
  for (i = 0; tails[i] != NULL; ++i) {
    size_t tail = 0;
    while (tails[i][tail] != '\0') {
      ++tail;
    }
    if (length >= tail && tilo_secrets_is_(key + length - tail, tail, tails[i])) {
      return 1;
    }
  }
  return 0;
}

/* 1 when `value` looks like a secret whatever its key: an HTTP authorization or a PEM block. */
static inline int tilo_secret_value(const char* value) {
  static const char* const schemes[] = {"bearer ", "basic ", "digest ", "token ", NULL};
  size_t i;
  while (*value == ' ' || *value == '\t') {
    ++value;
  }
  for (i = 0; schemes[i] != NULL; ++i) {
    size_t length = 0;
    while (schemes[i][length] != '\0' && value[length] != '\0') {
      ++length;
    }
    if (schemes[i][length] == '\0' && tilo_secrets_is_(value, length, schemes[i])) {
      return 1;
    }
  }
  for (; *value != '\0'; ++value) {
    if (tilo_secrets_is_(value, 10, "-----begin")) {
      return 1;
    }
  }
  return 0;
}

/* Writes into out[0, size) the value of the setting `key` as it may be shown (the rule above),
 * ended by a zero byte and cut to fit; returns the length of the whole text (without the zero
 * byte), as snprintf does, so that a caller can size its buffer. `key` may be NULL for a value
 * without a name (a URL alone). */
static inline size_t tilo_mask_setting(const char* key, const char* value, char* out, size_t size) {
  size_t written = 0;
  size_t at;
  size_t next;
  size_t i;
#define TILO_SECRETS_PUT_(c)  \
  do {                        \
    if (written + 1 < size) { \
      out[written] = (c);     \
    }                         \
    ++written;                \
  } while (0)
  if ((key != NULL && tilo_secret_key(key)) || tilo_secret_value(value)) {
    for (i = 0; TILO_HIDDEN[i] != '\0'; ++i) {
      TILO_SECRETS_PUT_(TILO_HIDDEN[i]);
    }
  } else {
    i = 0;
    while (value[i] != '\0') {
      if (value[i] == ':' && value[i + 1] == '/' && value[i + 2] == '/') {
        TILO_SECRETS_PUT_(':');
        TILO_SECRETS_PUT_('/');
        TILO_SECRETS_PUT_('/');
        i += 3;
        /* The user information ends at the last '@' before the next URL or the end. */
        at = (size_t)-1;
        for (next = i; value[next] != '\0'; ++next) {
          if (value[next] == ':' && value[next + 1] == '/' && value[next + 2] == '/') {
            break;
          }
          if (value[next] == '@') {
            at = next;
          }
        }
        if (at != (size_t)-1) {
          for (next = 0; TILO_HIDDEN[next] != '\0'; ++next) {
            TILO_SECRETS_PUT_(TILO_HIDDEN[next]);
          }
          i = at;
        }
        continue;
      }
      TILO_SECRETS_PUT_(value[i]);
      ++i;
    }
  }
  if (size > 0) {
    out[written < size ? written : size - 1] = '\0';
  }
#undef TILO_SECRETS_PUT_
  return written;
}

#ifdef __cplusplus
}
#endif

#endif /* TILOSERVER_TILO_SECRETS_H */
