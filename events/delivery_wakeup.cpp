#include "events/delivery_wakeup.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The futex calls on the state word (std::atomic<int> has the layout of an int).
void FutexWait(std::atomic<int>& word, int expected) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr,
          0);
}
void FutexWakeOne(std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void DeliveryWakeup::Post() {
  if (m_state.exchange(kSet) == kSleeping) {
    FutexWakeOne(m_state);
  }
}

// A post between the change to kSleeping and the futex wait changes the word, so the wait
// returns at once instead of sleeping; a wait that returns for any other reason (a signal, a
// spurious wake) finds the word still kSleeping and waits again.
void DeliveryWakeup::Wait() {
  int state = kClear;
  if (m_state.compare_exchange_strong(state, kSleeping)) {
    while (m_state.load() == kSleeping) {
      FutexWait(m_state, kSleeping);
    }
  }
  m_state.store(kClear);
}
