/*
 * Counts each sender's stream events since its last start, under one lock; Admit opens, counts or
 * erases the sender's entry and answers a result code, and Close only erases it.
 */
#include "events/stream_sequences.h"

#include "tiloserver/tilo_plugin.h"

int32_t StreamSequences::Admit(uint32_t sender, bool sequenceStart, bool throttled) {
  pt::MutexLock lock(m_mutex);
  if (sequenceStart) {
    m_counts[sender] = 0;
  } else {
    auto it = m_counts.find(sender);
    if (it == m_counts.end()) {
      return TILO_RESULT_NO_SEQUENCE;
    }
    // The 767th event after a start finds the count at 766 and is refused, which also closes the
    // sequence.
    if (it->second >= kMaxFollowing) {
      m_counts.erase(it);
      return TILO_RESULT_SEQUENCE_FULL;
    }
    ++it->second;
  }
  if (throttled) {
    m_counts.erase(sender);
    return TILO_RESULT_THROTTLED;
  }
  return TILO_RESULT_DONE;
}

void StreamSequences::Close(uint32_t sender) {
  pt::MutexLock lock(m_mutex);
  m_counts.erase(sender);
}
