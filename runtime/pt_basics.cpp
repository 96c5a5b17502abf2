/*
 * Out-of-line runtime basics: anchored destructors, a millisecond sleep through usleep, thread
 * identity through pthread_equal, and a sequentially consistent exchange.
 */
#include "runtime/pt_basics.h"

#include <unistd.h>

namespace pt {

unknown::~unknown() = default;

exception::~exception() = default;

void sleepms(int milliseconds) {
  usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

bool iscurrentthread(pthread_t id) {
  return pthread_equal(id, pthread_self()) != 0;
}

int atomicexchange(std::atomic<int>& location, int value) {
  return location.exchange(value);
}

}  // namespace pt
