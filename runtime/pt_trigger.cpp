/*
 * One mutex guards the state, and post signals the condition variable that wait sleeps on.
 */
#include "runtime/pt_trigger.h"

namespace pt {

trigger::trigger(bool autoreset, bool initialstate)
    : m_autoreset(autoreset), m_state(initialstate) {}

trigger::~trigger() = default;

void trigger::wait() {
  MutexLock lock(m_mutex);
  // The state is checked again after each wake-up, because another waiter may clear it first.
  while (!m_state) {
    m_set.Wait(m_mutex);
  }
  if (m_autoreset) {
    m_state = false;
  }
}

void trigger::post() {
  MutexLock lock(m_mutex);
  m_state = true;
  if (m_autoreset) {
    m_set.Signal();
  } else {
    m_set.SignalAll();
  }
}

void trigger::reset() {
  MutexLock lock(m_mutex);
  m_state = false;
}

}  // namespace pt
