#include "app/console_mode.h"

#include <errno.h>
#include <libdaemon/dsignal.h>
#include <signal.h>
#include <stdio.h>
#include <sys/select.h>
#include <unistd.h>
#include <wx/intl.h>

#include <wx/log.h>
#include <algorithm>

#include "app/operator_endpoint.h"
#include "app/stop_signals.h"
#include "core/core.h"

namespace {

// Written straight to standard output, not logged; flushed so a reader of a pipe sees each one
// as it happens.
void Say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

// Waits for a key (or the end of standard input). With `reloads` (SIGHUP caught on libdaemon's
// descriptor), each SIGHUP meanwhile reloads the plug-in table, as in the other modes; no other
// signal is caught here.
void WaitForKey(Core& core, bool reloads) {
  if (!reloads) {
    getchar();
    return;
  }
  const int signals = daemon_signal_fd();
  for (;;) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(STDIN_FILENO, &ready);
    FD_SET(signals, &ready);
    if (select(std::max(STDIN_FILENO, signals) + 1, &ready, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // nothing to wait on: stop as on a key
    }
    if (FD_ISSET(signals, &ready)) {
      if (NextCaughtSignal() == SIGHUP) {
        wxLogMessage("Received signal %i, reloading", SIGHUP);
        core.Reload();
      }
      continue;
    }
    getchar();
    break;
  }
}

}  // namespace

int RunConsoleMode(Core& core, OperatorEndpoint* endpoint) {
  if (endpoint != nullptr && !endpoint->Serve()) {
    return kEndpointUnavailable;
  }
  // Caught before the start, so that a SIGHUP during the start waits on the descriptor and
  // reloads once the start is over, instead of ending the process half-way.
  const bool reloads = daemon_signal_init(SIGHUP, 0) >= 0;
  Say("starting the core...\n");
  core.Start();
  core.LogStartSummary();
  Say("\npress any key to stop the core\n\n");
  WaitForKey(core, reloads);
  Say("\nstopping the core...\n\n");
  core.Stop();
  if (reloads) {
    daemon_signal_done();
  }
  if (endpoint != nullptr) {
    endpoint->Close();
  }
  return 0;
}
