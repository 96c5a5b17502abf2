/*
 * Builds and reads the identifiers on the bridge's JetStream messages: the origin from a host and
 * a run id, the Nats-Msg-Id from an origin and a running number, and the Tilo-Origin and Tilo-Seq
 * headers. Numbers are read strictly, as plain decimal, and any header that fails a check is
 * reported as absent.
 */
#include "plugins/nats-bridge/jetstream_headers.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace natsbridge {

std::string JetStreamOrigin(const std::string& host, uint64_t runId) {
  char run[17];
  // Sixteen zero-padded hex digits plus the terminator fill the 17 bytes; runId 255 gives
  // "00000000000000ff", so host "cam" yields "cam-00000000000000ff".
  std::snprintf(run, sizeof run, "%016llx", static_cast<unsigned long long>(runId));
  return host + "-" + run;
}

std::string JetStreamMessageId(const std::string& origin, uint64_t number) {
  return origin + ":" + std::to_string(number);
}

bool GetJetStreamMessageNumber(natsMsg* msg, uint64_t* number) {
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) != NATS_OK || id == nullptr) {
    return false;
  }
  // The last colon is used, so only the text after it counts as the number; "cam-…:42" gives 42.
  const char* colon = std::strrchr(id, ':');
  // A digit must follow the colon, because strtoull would otherwise accept leading spaces or a
  // sign.
  if (colon == nullptr || colon[1] < '0' || colon[1] > '9') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(colon + 1, &end, 10);
  // errno catches a value above 64 bits, and *end catches any trailing character.
  if (errno != 0 || *end != '\0') {
    return false;
  }
  *number = parsed;
  return true;
}

natsStatus SetJetStreamHeaders(natsMsg* msg, const std::string& origin, uint64_t sequence) {
  natsStatus s = natsMsgHeader_Set(msg, kOriginHeader, origin.c_str());
  if (s == NATS_OK) {
    char text[24];
    *std::to_chars(text, text + sizeof text - 1, sequence).ptr = '\0';
    s = natsMsgHeader_Set(msg, kSequenceHeader, text);
  }
  return s;
}

bool GetJetStreamHeaders(natsMsg* msg, std::string* origin, uint64_t* sequence) {
  const char* originText = nullptr;
  const char* sequenceText = nullptr;
  if (natsMsgHeader_Get(msg, kOriginHeader, &originText) != NATS_OK ||
      natsMsgHeader_Get(msg, kSequenceHeader, &sequenceText) != NATS_OK || originText == nullptr ||
      *originText == '\0' || sequenceText == nullptr || *sequenceText < '0' ||
      *sequenceText > '9') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(sequenceText, &end, 10);
  // Sequences count from 1, so 0 is refused like malformed text.
  if (errno != 0 || *end != '\0' || parsed == 0) {
    return false;
  }
  *origin = originText;
  *sequence = parsed;
  return true;
}

}  // namespace natsbridge
