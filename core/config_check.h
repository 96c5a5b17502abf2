// The configuration test (`tiloserver --check-config`): what a start of the service would refuse
// or warn about, found without running any plug-in code. It reads core.xml and works out what the
// start's rewrite would change; applies the loader's own rules to the plug-in directory and to
// each plug-in file it would try (the same listing, the same owner and mode checks, through the
// same functions); reads each plug-in's ELF headers and dynamic symbols instead of loading it
// ("Load", the SDK version); and parses every settings file (*.conf) in the directory with the
// reader a start uses.
//
// What only running a plug-in tells (what its Load returns, its ID and so duplicates, libraries
// it needs that are missing) is left to a start, or to tiloserver-plugin-check.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

#include <vector>

struct ConfigFinding {
  // True: a start would refuse something (a plug-in, its settings file, core.xml as written).
  // False: a start would go on as the text says, with a warning or a change of its own.
  bool error = false;
  wxString text;  // one line, naming the file
};

// Checks the installation of the service started as `executable` (absolute, normalised): its
// core.xml and its plugins directory. Returns the findings in the order found; none when a start
// would neither refuse nor warn about anything. Main thread: it borrows the active wx log target
// while the shared functions log, and puts it back.
std::vector<ConfigFinding> CheckConfiguration(const wxFileName& executable);
