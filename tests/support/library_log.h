// What the wxWidgets library's own standard error target (a bare wxLogStderr, as the library sets
// one up when nobody chose a target) prints for a record: the reference that the service's
// console lines are checked against, sharing none of the service's code.
#pragma once

#include <wx/log.h>

#include <string>

// A regular expression that matches exactly the line (without its newline) that a bare
// wxLogStderr in this process prints for `text` at `level`, logged at any time of day: the
// digits of the library's time stamp may differ, everything else must be the same.
std::string LibraryLogLinePattern(wxLogLevel level, const std::string& text);
