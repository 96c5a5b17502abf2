#include "app/foreground_mode.h"

#include <wx/log.h>

#include "app/operator_endpoint.h"
#include "app/service_manager.h"
#include "app/stop_signals.h"
#include "app/watchdog.h"
#include "app/wx_log_syslog.h"
#include "core/core.h"

namespace {

const int kNoSignalHandlers = 2;  // as the daemon's launcher reports the same failure

}  // namespace

int RunForegroundMode(Core& core, bool logToSyslog, OperatorEndpoint* endpoint) {
  if (logToSyslog) {
    // Nothing else refers to the standard error target it replaces.
    delete wxLog::SetActiveTarget(new wxLogSyslog(kServiceIdent));
  }
  // Before the Core starts, so that a stop signal arriving during the start waits on the
  // descriptor until the start is complete instead of ending the process half-way.
  if (!CatchStopSignals()) {
    wxLogSysError("Could not register signal handlers");
    return kNoSignalHandlers;
  }
  if (endpoint != nullptr && !endpoint->Serve()) {
    ReleaseStopSignals();
    return kEndpointUnavailable;
  }
  core.Start();
  core.LogStartSummary();
  wxLogMessage("Successfully started");
  NotifyServiceManager("READY=1\nSTATUS=Running");
  {
    // Pings only while the service runs: the stop has its own time limit.
    Watchdog watchdog(core);
    WaitForStopSignal([&core] {
      // The manager hears of the reload, and that the service is ready again once it is over.
      NotifyServiceManager((ReloadingMessage() + "\nSTATUS=Reloading").c_str());
      core.Reload();
      NotifyServiceManager("READY=1\nSTATUS=Running");
    });
  }
  NotifyServiceManager("STOPPING=1\nSTATUS=Stopping");
  core.Stop();
  if (endpoint != nullptr) {
    endpoint->Close();
  }
  ReleaseStopSignals();
  wxLogMessage("Done");
  return 0;
}
