#include "core/router_port.h"

#include <wx/log.h>

#include "runtime/file_names.h"
#include "runtime/thread_log.h"

void RouterPort::PostNotice(const std::string& payload, uint32_t type, uint32_t eventClass) {
  // The flag is set once, from the command line, before any thread of the service exists.
  if (wxLog::GetVerbose()) {
    // Payloads are the core's own texts and documents; file names inside them keep their bytes.
    LogAnyThread(wxLOG_Debug,
                 wxString::Format("notice type %u class 0x%08X to the plug-ins: %s",
                                  static_cast<unsigned>(type), static_cast<unsigned>(eventClass),
                                  FileNameFromBytes(payload)));
  }
  m_router.PostNotice(payload, type, eventClass);
}
