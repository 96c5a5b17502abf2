#include "monitor/scheduler_thread.h"

#include <stdlib.h>
#include <wx/string.h>

#include "core/core.h"
#include "monitor/machine.h"

void SchedulerThread::run() {
  const MonitorSources& sources = m_core.Sources();
  m_core.StartInitialReads();
  const uint64_t ceiling = MemoryCeiling(sources.machineMemory());
  const bool throttlingEnabled = m_core.LoadSettings();

  time_t previous = 0;
  while (!is_signaled()) {
    waitsignal(100);  // a stop ends the wait at once; the cycle still completes
    time_t now = sources.now();
    if (previous != 0) {
      int jump = static_cast<int>(difftime(now, previous));
      if (abs(jump) > 1) {
        m_core.PostMessage(wxString::Format("system time changed by %d seconds", jump));
      }
    }
    if (!throttlingEnabled) {
      previous = now;
      continue;
    }
    if (previous == 0) {
      m_core.PublishThrottleNotice(now);
    }
    if (now == previous) {
      continue;  // the memory is checked once per wall-clock second
    }
    uint64_t allocated = 0;
    if (sources.allocatedBytes(&allocated)) {
      m_core.UpdateThrottle(allocated > ceiling, now, sources.monotonicSeconds());
    }
    previous = now;
  }
}
