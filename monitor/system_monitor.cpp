// The SystemMonitor: the scheduler's cycles, the settings, the throttling decision and the
// core's notices.
#include "monitor/system_monitor.h"

#include <stdlib.h>

#include "monitor/documents.h"
#include "monitor/settings_file.h"
#include "runtime/file_names.h"
#include "runtime/thread_log.h"
#include "tiloserver/tilo_plugin.h"

namespace {

// Documents are sent as XML-document events and messages as text events.
const uint32_t kDocumentClass = TILO_EVENT_CLASS_XML_DOCUMENT;
const uint32_t kTextClass = TILO_EVENT_CLASS_TEXT;

}  // namespace

SystemMonitor::SystemMonitor(const wxFileName& executable, MonitorPort& port)
    : m_executable(executable), m_port(port) {}

SystemMonitor::~SystemMonitor() = default;

void SystemMonitor::PostDocument(const TiXmlDocument& document, uint32_t type) {
  m_port.PostNotice(PrintCompact(document), type, kDocumentClass);
}

// mb_str converts the text to the current locale's multibyte encoding before it is copied into the
// notice.
void SystemMonitor::PostMessage(const wxString& text) {
  m_port.PostNotice(std::string(text.mb_str()), TILO_NOTICE_TEXT, kTextClass);
}

// The printed string is both posted and returned, so the caller gets exactly what the plug-ins
// received.
std::string SystemMonitor::PublishModuleStatus(const std::vector<ModuleEntry>& plugins) {
  std::string document =
      PrintCompact(ModuleStatusDocument(FileNameBytes(m_executable.GetFullName()), plugins));
  m_port.PostNotice(document, TILO_NOTICE_DOCUMENT, kDocumentClass);
  return document;
}

std::string CoreSettingsPath(const wxFileName& executable) {
  // GetPath without a separator flag gives no trailing slash, hence the "/".
  return FileNameBytes(executable.GetPath(wxPATH_GET_VOLUME) + "/core.xml");
}

std::string SystemMonitor::SettingsPath() const {
  return CoreSettingsPath(m_executable);
}

bool SystemMonitor::LoadSettings() {
  const std::string path = SettingsPath();
  SettingsReading reading = ReadSettingsFile(path);
  if (!reading.problem.empty()) {
    // The rewrite below replaces what the operator wrote: their text is kept beside the file,
    // and the warning says what was found, what holds and where the text is.
    const std::string kept = KeepRejectedSettings(path);
    // Names the path, the problem, the value in force and, only when a copy was written, where it
    // is. For example: "settings file /x/core.xml has Throttling="off", which is not a number;
    // memory throttling is enabled".
    LogAnyThread(wxLOG_Warning,
                 wxString::Format(
                     "settings file %s %s; memory throttling is %s%s", FileNameFromBytes(path),
                     FileNameFromBytes(reading.problem), reading.enabled ? "enabled" : "disabled",
                     kept.empty() ? wxString()
                                  : "; the text it held is kept in " + FileNameFromBytes(kept)));
  }
  // Runs on every load, even for a missing file, which is then created in normal form; the value
  // read is returned whether or not the save worked.
  SaveSettings(reading.enabled);
  return reading.enabled;
}

void SystemMonitor::SaveSettings(bool enabled) {
  TiXmlDocument document = SettingsDocument(enabled);
  SaveDocumentAtomically(document, SettingsPath());  // a failed save keeps the value read
  // Posted even when the save failed, so the plug-ins learn the value in force.
  PostDocument(document, TILO_NOTICE_DOCUMENT);
}

void SystemMonitor::UpdateThrottle(bool over, time_t now, int64_t elapsed) {
  // PublishThrottleNotice reads m_throttling, so it is set first. The port follows each check at
  // once, while only the end notice waits.
  m_throttling = over;
  m_port.SetThrottled(over);
  if (over) {
    if (m_lowMemoryTime == 0) {
      PostMessage("available system memory is low, throttling video");
      PublishThrottleNotice(now);
    }
    m_lowMemoryTime = now;
    m_lowMemoryElapsed = elapsed;
  } else if (m_lowMemoryTime != 0 && elapsed - m_lowMemoryElapsed > 59) {
    PostMessage("available system memory ok, not throttling video");
    PublishThrottleNotice(m_lowMemoryTime);
    m_lowMemoryTime = 0;
  }
}

void SystemMonitor::PublishThrottleNotice(time_t time) {
  PostDocument(ThrottleDocument(m_throttling, time), TILO_NOTICE_THROTTLE);
}

void SystemMonitor::Start() {
  // Clears any earlier run's state before the thread exists, so no hold-off carries over.
  m_throttling = false;
  m_lowMemoryTime = 0;
  m_lowMemoryElapsed = 0;
  m_scheduler = std::make_unique<SchedulerThread>(*this);
  m_scheduler->start();
}

void SystemMonitor::Stop() {
  if (!m_scheduler) {
    return;
  }
  m_scheduler->signal();
  m_scheduler.reset();  // joins: the thread completes its cycle and ends
}

SchedulerCycle SystemMonitor::BeginScheduling() {
  SchedulerCycle cycle;
  // cycle.previous stays 0, so the first RunCycle publishes the throttle notice and reports no
  // time jump.
  m_port.StartInitialReads();
  cycle.ceiling = MemoryCeiling(m_sources.machineMemory());
  cycle.throttlingEnabled = LoadSettings();
  return cycle;
}

void SystemMonitor::RunCycle(SchedulerCycle& cycle) {
  // exchange clears the flag in the same step that reads it, so a ReloadSettings that arrives
  // during LoadSettings is kept for the next cycle.
  if (m_settingsReload.exchange(false, std::memory_order_relaxed)) {
    const bool enabled = LoadSettings();
    if (enabled && !cycle.throttlingEnabled) {
      // Setting previous to 0 also skips this cycle's jump report.
      cycle.previous = 0;  // the throttle notice is published again, as at the start
    } else if (!enabled && m_throttling) {
      // Throttling switched off while it throttles: it ends now, and the plug-ins hear so.
      m_throttling = false;
      m_port.SetThrottled(false);
      PostMessage("available system memory ok, not throttling video");
      // m_lowMemoryTime still holds the last over check's time, so the end notice carries it.
      PublishThrottleNotice(m_lowMemoryTime);
      m_lowMemoryTime = 0;
    }
    cycle.throttlingEnabled = enabled;
  }
  time_t now = m_sources.now();
  if (cycle.previous != 0) {
    // Truncated to int, so 1.9 s counts as 1 and is not reported. Example: previous 1000 and now
    // 1003 give "system time changed by 3 seconds".
    int jump = static_cast<int>(difftime(now, cycle.previous));
    if (abs(jump) > 1) {
      PostMessage(wxString::Format("system time changed by %d seconds", jump));
    }
  }
  // Jumps are still reported while throttling is disabled, because previous keeps advancing.
  if (!cycle.throttlingEnabled) {
    cycle.previous = now;
    return;
  }
  if (cycle.previous == 0) {
    PublishThrottleNotice(now);
  }
  if (now == cycle.previous) {
    return;  // the memory is checked once per wall-clock second
  }
  uint64_t allocated = 0;
  // When the allocated bytes cannot be read, the throttling state stays as it was, and previous
  // still advances, so the next try comes in the next second.
  if (m_sources.allocatedBytes(&allocated)) {
    UpdateThrottle(allocated > cycle.ceiling, now, m_sources.monotonicSeconds());
  }
  cycle.previous = now;
}
