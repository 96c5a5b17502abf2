// --check-config: the configuration test, run instead of the service (nothing starts, no plug-in
// code runs). Prints one line per finding on standard output, "error: ..." for what a start would
// refuse and "warning: ..." for what it would warn about or change, then a summary line. Runs on
// the main thread.
#pragma once

#include <wx/filename.h>

// Returns the process's exit status: 0 when a start would refuse nothing, 1 otherwise.
int RunConfigCheck(const wxFileName& executable);
