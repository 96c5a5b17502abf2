// Stream sequences per sender. A sequence start opens (or restarts) the sender's sequence at
// count 0; each later stream event of that sender counts one; after 766 of them the sequence
// closes. A closed sequence refuses stream events until the next start. While video is
// throttled every stream event, a start included, closes the sequence.
// Thread-safe: every operation takes the table's own lock and nothing else.
#pragma once

#include <stdint.h>

#include <map>

#include "runtime/mutex.h"

class StreamSequences {
 public:
  // Admits one stream event of `sender`; answers a result code: 0 admitted, 3 no open sequence,
  // 4 the sequence is full (and now closed), 5 throttled (the sequence is now closed).
  int32_t Admit(uint32_t sender, bool sequenceStart, bool throttled) EXCLUDES(m_mutex);
  // Closes the sender's sequence (after a payload copy failed).
  void Close(uint32_t sender) EXCLUDES(m_mutex);

  // Stream events that may follow a sequence start.
  static constexpr uint32_t kMaxFollowing = 766;

 private:
  pt::Mutex m_mutex;
  std::map<uint32_t, uint32_t> m_counts GUARDED_BY(m_mutex);  // open sequences only
};
