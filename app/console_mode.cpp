#include "app/console_mode.h"

#include <stdio.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "app/operator_endpoint.h"
#include "core/core.h"

namespace {

// Written straight to standard output, not logged; flushed so a reader of a pipe sees each one
// as it happens.
void Say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

}  // namespace

int RunConsoleMode(Core& core, OperatorEndpoint* endpoint) {
  if (endpoint != nullptr && !endpoint->Serve()) {
    return kEndpointUnavailable;
  }
  Say("starting the core...\n");
  core.Start();
  core.LogStartSummary();
  Say("\npress any key to stop the core\n\n");
  getchar();
  Say("\nstopping the core...\n\n");
  core.Stop();
  if (endpoint != nullptr) {
    endpoint->Close();
  }
  return 0;
}
