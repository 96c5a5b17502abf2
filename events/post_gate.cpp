#include "events/post_gate.h"

#include "runtime/pt_basics.h"

void PostGate::WaitUntilEmpty() const {
  while (m_inside.load() != 0) {
    pt::sleepms(1);
  }
}
