#include "events/post_gate.h"

// Why no wake-up is lost: every change of m_state is a read-modify-write, so all of them, and
// Close's, form one order. When the waiter finds posts inside, the change that later empties the
// gate comes after Close's in that order and therefore sees the gate closed and exactly one post
// inside: that post takes m_mutex, which the waiter releases only by going to sleep, and signals.
// A refused post that passes through an already emptied gate signals too; the waiter then finds
// the gate empty again or goes back to sleep.
void PostGate::WaitUntilEmpty() {
  pt::MutexLock lock(m_mutex);
  while (m_state.load() / kOnePost != 0) {
    m_empty.Wait(m_mutex);
  }
}

void PostGate::NotifyEmpty() {
  pt::MutexLock lock(m_mutex);
  m_empty.SignalAll();
}
