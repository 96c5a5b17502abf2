// The Core's system-monitor steps: notices, settings, throttling and the scheduler thread.
#include <wx/filename.h>

#include "core/core.h"
#include "monitor/documents.h"
#include "monitor/scheduler_thread.h"
#include "monitor/settings_file.h"
#include "runtime/file_names.h"
#include "runtime/thread_log.h"

namespace {

const uint32_t kDocumentClass = TILO_EVENT_CLASS_XML_DOCUMENT;
const uint32_t kTextClass = TILO_EVENT_CLASS_TEXT;

}  // namespace

// payload.data() points into the caller's string, and dataSize excludes any terminating NUL. The
// core's sender id marks the event as a notice from the core.
void Core::PostNotice(const std::string& payload, uint32_t type, uint32_t eventClass) {
  CoreEvent event{};
  event.size = TILO_CORE_EVENT_SIZE;
  event.version = TILO_RECORD_VERSION;
  event.fields.dataSize = static_cast<uint32_t>(payload.size());
  event.fields.data = payload.data();
  event.fields.senderId = TILO_CORE_SENDER_ID;
  event.fields.type = type;
  event.fields.eventClass = eventClass;
  CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 0};
  // Not refused by the queue's bound; a notice whose payload cannot be copied is lost, as any
  // refused event.
  Post(event, result, true);
}

void Core::PostDocument(const TiXmlDocument& document, uint32_t type) {
  PostNotice(PrintCompact(document), type, kDocumentClass);
}

// The text is converted to multibyte and posted as a text-class notice.
void Core::PostMessage(const wxString& text) {
  PostNotice(std::string(text.mb_str()), TILO_NOTICE_TEXT, kTextClass);
}

void Core::PublishModuleStatus() {
  // OpenPlugins runs first. Then each record of m_plugins is listed, in table order, after the
  // core's own entry.
  OpenPlugins();
  std::vector<ModuleEntry> entries;
  for (const PluginRecord& plugin : m_plugins) {
    entries.push_back({FileNameBytes(plugin.fileName), plugin.openCode, plugin.loadTime,
                       plugin.openTime, plugin.info.pluginId});
  }
  PostDocument(ModuleStatusDocument(FileNameBytes(m_executable.GetFullName()), entries),
               TILO_NOTICE_DOCUMENT);
}

std::string Core::SettingsPath() const {
  // core.xml sits in the executable's directory, with the volume included.
  return FileNameBytes(m_executable.GetPath(wxPATH_GET_VOLUME) + "/core.xml");
}

bool Core::LoadSettings() {
  const std::string path = SettingsPath();
  SettingsReading reading = ReadSettingsFile(path);
  if (!reading.problem.empty()) {
    // The rewrite below replaces what the operator wrote: say what was found and what holds.
    LogAnyThread(wxLOG_Warning,
                 wxString::Format("settings file %s %s; memory throttling is %s",
                                  FileNameFromBytes(path), FileNameFromBytes(reading.problem),
                                  reading.enabled ? "enabled" : "disabled"));
  }
  // The file is rewritten on every load, not only after a warning. The rewrite also publishes the
  // settings document to the plug-ins.
  SaveSettings(reading.enabled);
  return reading.enabled;
}

void Core::SaveSettings(bool enabled) {
  TiXmlDocument document = SettingsDocument(enabled);
  SaveDocumentAtomically(document, SettingsPath());  // a failed save keeps the value read
  // The document is posted even when the save failed.
  PostDocument(document, TILO_NOTICE_DOCUMENT);
}

// A nonzero m_lowMemoryTime means throttling is on. m_memoryLow is set first because
// PublishThrottleNotice prints it.
void Core::UpdateThrottle(bool over, time_t now, int64_t elapsed) {
  m_memoryLow = over;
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

void Core::PublishThrottleNotice(time_t time) {
  PostDocument(ThrottleDocument(m_memoryLow, time), TILO_NOTICE_THROTTLE);
}

int Core::StartScheduler() {
  m_scheduler = std::make_unique<SchedulerThread>(*this);
  m_scheduler->start();
  return 1;
}

int Core::StopScheduler() {
  // Stopping without a start, or a second time, does nothing and still returns 1.
  if (!m_scheduler) {
    return 1;
  }
  // Signalling first makes run's loop see is_signaled and end after its current cycle. Without it,
  // the join in the destructor would wait on a loop that never ends.
  m_scheduler->signal();
  m_scheduler.reset();  // joins: the thread completes its cycle and ends
  return 1;
}

int Core::StartInitialReads() {
  for (PluginRecord& plugin : m_plugins) {
    // Only plug-ins with a loaded library whose acceptsRead is nonzero get an initial Read.
    if (plugin.library && plugin.info.acceptsRead != 0) {
      StartInitialRead(plugin);
    }
  }
  return 1;
}
