#include "runtime/thread_log.h"

#include <wx/thread.h>

void LogAnyThread(wxLogLevel level, const wxString& text) {
  if (wxThread::IsMain()) {
    wxLogGeneric(level, "%s", text);
    return;
  }
  // The thread-specific target lives in thread-local storage: setting it affects this thread
  // only, and only for this one record.
  wxLog* previous = wxLog::SetThreadActiveTarget(wxLog::GetActiveTarget());
  wxLogGeneric(level, "%s", text);
  wxLog::SetThreadActiveTarget(previous);
}
