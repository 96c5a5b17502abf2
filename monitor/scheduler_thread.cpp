#include "monitor/scheduler_thread.h"

#include "monitor/system_monitor.h"

void SchedulerThread::run() {
  SchedulerCycle cycle = m_monitor.BeginScheduling();
  m_monitor.CountCycle();
  while (!is_signaled()) {
    waitsignal(100);  // a stop ends the wait at once; the cycle still completes
    m_monitor.RunCycle(cycle);
    m_monitor.CountCycle();
  }
}
