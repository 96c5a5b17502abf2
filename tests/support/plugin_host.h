// A Core run inside the test process over a temporary plug-in directory, filled with copies of
// the test plug-ins. Lets a test post through a plug-in's callback from its own thread, read what
// the probes recorded and what the Core logged. One per test; main thread only.
//
// Unless a test writes core.xml itself, memory throttling is disabled, so that no throttle notice
// comes at a moment the test does not choose. Start returns once every opened probe has received
// the start-up notices (module status and settings): from then on the Core is quiet until the
// test acts.
#pragma once

#include <wx/init.h>
#include <wx/log.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "monitor/machine.h"
#include "tests/support/probe_log.h"
#include "tests/support/temp_dir.h"

// Keeps what the wx log functions were given, as "error: ...", "warning: ..." or "message: ...".
class CapturedLog : public wxLog {
 public:
  std::vector<std::string> Messages();

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_messages;
};

// An event for a test to post, each field by its name as a plug-in fills one with the SDK's
// TiloEvent, so that none of the adjacent words (sender, type, class, key) can take another's
// place: every field zero but those named, `size` and `version` set. Payload takes a copy of the
// text as the data (none when it is empty) that lives until the process ends, so the event may
// outlive the caller's string. Main thread only.
//
//   host.PostFrom("a.so", TestEvent().Sender(0x10).Type(0x02).Class(1).Payload("text").Key(7));
class TestEvent {
 public:
  TestEvent& Sender(uint32_t senderId) {
    m_event.Sender(senderId);
    return *this;
  }
  TestEvent& Type(uint32_t type) {
    m_event.Type(type);
    return *this;
  }
  TestEvent& Class(uint32_t eventClass) {
    m_event.Class(eventClass);
    return *this;
  }
  TestEvent& Key(uint32_t requestKey) {
    m_event.Key(requestKey);
    return *this;
  }
  TestEvent& Payload(const std::string& payload);
  operator CoreEvent() const { return m_event; }

 private:
  TiloEvent m_event;
};

class PluginHost {
 public:
  PluginHost();
  ~PluginHost();

  // Installs a test plug-in in the plug-in directory (see InstallTestPlugin).
  void Add(const std::string& name, const std::string& config = "",
           const std::string& binary = "probe");
  std::string PluginDir() const { return m_dir.Path("plugins"); }
  std::string PluginPath(const std::string& name) const { return PluginDir() + "/" + name; }

  // Replaces the core.xml beside the (pretend) executable.
  void WriteSettings(const std::string& content);
  std::string SettingsPath() const { return m_dir.Path("core.xml"); }
  // Replaces what the system monitor reads of the machine. Before Start.
  void SetSources(const MonitorSources& sources);
  void Start();
  void Stop();
  Core& core() { return *m_core; }
  Router& router();
  SystemMonitor& monitor();
  // Events the Core has delivered so far (see Router::Reading), and a wait until it has
  // delivered `count`: from then on those events' receivers have been called and every buffer
  // that none of them keeps has been freed.
  uint64_t Delivered();
  bool WaitForDelivered(uint64_t count);
  // Waits until `count` events have been delivered and the delivery thread has then gone to
  // sleep: by then it has freed every delivered block that nobody keeps, so the payload blocks
  // alive are exactly those queued or kept. For a baseline of live blocks; only while nothing
  // posts.
  bool WaitUntilQuiet(uint64_t count);
  const ProbeLog& log() const { return m_log; }
  std::vector<std::string> Messages() { return m_captured->Messages(); }
  bool Logged(const std::string& message);

  // Posts `event` through the callback that the plug-in `plugin` received at load, from the
  // calling thread (as if from a thread of the plug-in's own). Returns the result code.
  int32_t PostFrom(const std::string& plugin, CoreEvent event);
  // Calls probe_release_all of a loaded probe.
  void ReleaseAll(const std::string& plugin);
  // True while the library `name` is loaded in this process.
  bool IsLoaded(const std::string& name) const;

 private:
  void* Symbol(const std::string& plugin, const char* name);

  wxInitializer m_wx;
  TempDir m_dir;
  ProbeLog m_log;
  CapturedLog* m_captured;
  wxLog* m_previousLog;
  std::unique_ptr<Core> m_core;
  bool m_started = false;
};

// Stops `host`, ending the whole test process with a message if the stop takes longer than
// `seconds`: a stop that hangs cannot be recovered from.
void StopWithin(PluginHost& host, int seconds);

// Threads of the process. The first thread a process starts may bring a sanitizer runtime's own
// background thread with it: one started and joined first keeps that out of the comparison.
int ThreadCount();
