// Who holds which payload buffer. A buffer lives while it has a holder: the Core while it
// delivers it, a plug-in that answered `keep`. Holders are IDs; one buffer may have several, and
// one holder may hold a buffer more than once. Only buffers the Core handed out ever enter the
// table, so a release that names anything else finds nothing and frees nothing.
// Thread-safe: every operation takes the table's own lock and nothing else.
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "runtime/mutex.h"

class HoldTable {
 public:
  // Adds a hold of `holder` on `buffer` (a further one if it holds it already). Null: nothing.
  void Add(void* buffer, uint32_t holder) EXCLUDES(m_mutex);
  // Removes every hold of `holder` on `buffer`. True when this removed at least one hold and none
  // is left: the caller then owns the buffer and frees it. A buffer the holder did not hold
  // (never held, already released, foreign) answers false. Null answers false.
  bool Release(void* buffer, uint32_t holder) EXCLUDES(m_mutex);
  // Empties the table and returns every buffer that still had a holder, once each.
  std::vector<void*> TakeAll() EXCLUDES(m_mutex);

 private:
  pt::Mutex m_mutex;
  std::multimap<void*, uint32_t> m_holds GUARDED_BY(m_mutex);
};
