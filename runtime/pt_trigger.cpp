#include "runtime/pt_trigger.h"

#include "runtime/pt_fatal.h"

namespace pt {

trigger::trigger(bool autoreset, bool initialstate)
    : m_state(initialstate ? 1 : 0), m_autoreset(autoreset) {
  if (pthread_mutex_init(&m_mutex, nullptr) != 0 || pthread_cond_init(&m_cond, nullptr) != 0) {
    fatalerror(fatal_sync_object, "Trigger failed");
  }
}

trigger::~trigger() {
  pthread_cond_destroy(&m_cond);
  pthread_mutex_destroy(&m_mutex);
}

void trigger::wait() {
  pthread_mutex_lock(&m_mutex);
  while (m_state == 0) {
    pthread_cond_wait(&m_cond, &m_mutex);
  }
  if (m_autoreset) {
    m_state = 0;
  }
  pthread_mutex_unlock(&m_mutex);
}

void trigger::post() {
  pthread_mutex_lock(&m_mutex);
  m_state = 1;
  if (m_autoreset) {
    pthread_cond_signal(&m_cond);
  } else {
    pthread_cond_broadcast(&m_cond);
  }
  pthread_mutex_unlock(&m_mutex);
}

void trigger::reset() {
  pthread_mutex_lock(&m_mutex);
  m_state = 0;
  pthread_mutex_unlock(&m_mutex);
}

}  // namespace pt
