#include "app/foreground_mode.h"

#include <string.h>
#include <wx/filefn.h>
#include <wx/log.h>

#include <memory>
#include <string>

#include "app/instance_guard.h"
#include "app/operator_endpoint.h"
#include "app/service_manager.h"
#include "app/stop_signals.h"
#include "app/watchdog.h"
#include "app/wx_log_syslog.h"
#include "core/core.h"

namespace {

const int kNoSignalHandlers = 2;  // as the daemon's launcher reports the same failure

// Holds the guard of the working directory while the service runs, and says when another
// foreground instance already holds it: both load the same plug-ins from the same directory and
// write the same core.xml, which is seldom what the operator meant, yet it may be (console mode
// lets two run as well), so the second runs on.
std::unique_ptr<InstanceGuard> GuardTheDirectory() {
  std::string name = ForegroundGuardName(".");
  if (name.empty()) {
    return nullptr;
  }
  auto guard = std::make_unique<InstanceGuard>(name);
  const InstanceGuard::Holder& holder = guard->holder();
  if (!guard->Taken() && holder.instance) {
    wxLogWarning(
        "Another instance runs in the foreground on %s as PID %i; both load the same "
        "plug-ins",
        wxGetCwd(), static_cast<int>(holder.pid));
  }
  return guard;
}

}  // namespace

int RunForegroundMode(Core& core, bool logToSyslog, OperatorEndpoint* endpoint) {
  if (logToSyslog) {
    int unreachable = wxLogSyslog::LoggerUnreachable();
    if (unreachable == 0) {
      // Nothing else refers to the standard error target it replaces.
      delete wxLog::SetActiveTarget(new wxLogSyslog(kServiceIdent));
    } else {
      // The C library would drop every record without a word: standard error keeps them.
      wxLogWarning("No system logger at /dev/log (error %d: %s); logging to standard error instead",
                   unreachable, wxString::FromUTF8(strerror(unreachable)));
    }
  }
  std::unique_ptr<InstanceGuard> guard = GuardTheDirectory();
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
