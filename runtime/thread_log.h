// Logging from any thread of the service.
//
// wxWidgets hands records logged on threads other than the main one to a buffer that only the
// main thread's event loop plays back. This service has no event loop: its main thread sleeps in
// select() or on standard input while the delivery, scheduler and call threads (and plug-in
// threads inside the callback) work, so such records would wait until the process ends.
// LogAnyThread passes the record straight to the active target from whichever thread calls it. The
// targets the service installs (standard error, syslog) may be written from any thread.
//
// The text is logged as it is, never used as a format. Any thread.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

void LogAnyThread(wxLogLevel level, const wxString& text);
