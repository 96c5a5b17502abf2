#include "tests/support/plugin_host.h"

#include "tests/support/core_test_peer.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

std::vector<std::string> CapturedLog::Messages() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_messages;
}

void CapturedLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) {
  const char* kind = level == wxLOG_Error     ? "error: "
                     : level == wxLOG_Warning ? "warning: "
                                              : "message: ";
  std::lock_guard<std::mutex> lock(m_mutex);
  m_messages.push_back(kind + msg.ToStdString());
}

TestEvent& TestEvent::Payload(const std::string& payload) {
  // The event may outlive the caller's string: keep a copy of every payload for the process.
  static std::deque<std::string> payloads;
  if (payload.empty()) {
    m_event.Payload(nullptr, 0);
    return *this;
  }
  payloads.push_back(payload);
  m_event.Payload(payloads.back().data(), static_cast<uint32_t>(payload.size()));
  return *this;
}

PluginHost::PluginHost() : m_log(m_dir.Path("plugins/probe.log")), m_captured(new CapturedLog) {
  std::filesystem::create_directory(PluginDir());
  m_previousLog = wxLog::SetActiveTarget(m_captured);
  m_core = std::make_unique<Core>(wxFileName(m_dir.Path("tiloserver")));
  WriteSettings("<Korvo><Memory Throttling=\"0\" /></Korvo>");
}

void PluginHost::WriteSettings(const std::string& content) {
  std::ofstream(SettingsPath(), std::ios::trunc) << content;
}

void PluginHost::SetSources(const MonitorSources& sources) {
  monitor().SetSources(sources);
}

Router& PluginHost::router() {
  return CoreTestPeer::RouterOf(*m_core);
}

SystemMonitor& PluginHost::monitor() {
  return CoreTestPeer::MonitorOf(*m_core);
}

uint64_t PluginHost::Delivered() {
  return router().Now().delivered;
}

bool PluginHost::WaitForDelivered(uint64_t count) {
  return ProbeLog::WaitUntil([&] { return Delivered() >= count; });
}

bool PluginHost::WaitUntilQuiet(uint64_t count) {
  // The idle flag is cleared when the delivery thread wakes, before it delivers: seen set after
  // the count was reached, it belongs to a sleep that began after those deliveries, and the
  // thread frees the returned blocks before it sleeps.
  return WaitForDelivered(count) &&
         ProbeLog::WaitUntil([&] { return router().Now().deliveryIdle; });
}

PluginHost::~PluginHost() {
  if (m_started) {
    Stop();
  }
  m_core.reset();
  wxLog::SetActiveTarget(m_previousLog);
  delete m_captured;
}

void PluginHost::Add(const std::string& name, const std::string& config,
                     const std::string& binary) {
  InstallTestPlugin(PluginDir(), name, config, binary);
}

void PluginHost::Start() {
  m_started = true;
  m_core->Start();
  for (const std::string& plugin : m_log.Callers("open")) {
    m_log.WaitFor([&](const ProbeLine& line) {
      return line.plugin == plugin && line.what == "ioctl" &&
             line["text"].find("<Memory_ID=") != std::string::npos;
    });
  }
}

void PluginHost::Stop() {
  m_started = false;
  m_core->Stop();
}

bool PluginHost::Logged(const std::string& message) {
  for (const std::string& logged : Messages()) {
    if (logged == message) {
      return true;
    }
  }
  return false;
}

void* PluginHost::Symbol(const std::string& plugin, const char* name) {
  void* handle = dlopen(PluginPath(plugin).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    throw std::runtime_error(plugin + " is not loaded");
  }
  void* symbol = dlsym(handle, name);
  dlclose(handle);  // the Core still holds the library
  return symbol;
}

int32_t PluginHost::PostFrom(const std::string& plugin, CoreEvent event) {
  using Post = int32_t (*)(const CoreEvent*, CoreEventResult*);
  auto post = reinterpret_cast<Post>(Symbol(plugin, "probe_post"));
  CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 99};
  post(&event, &result);
  return result.resultCode;
}

void PluginHost::ReleaseAll(const std::string& plugin) {
  reinterpret_cast<void (*)()>(Symbol(plugin, "probe_release_all"))();
}

bool PluginHost::IsLoaded(const std::string& name) const {
  void* handle = dlopen(PluginPath(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) {
    dlclose(handle);
  }
  return handle != nullptr;
}

void StopWithin(PluginHost& host, int seconds) {
  std::atomic<bool> stopped{false};
  std::thread watchdog([&] {
    for (int i = 0; i < seconds * 10 && !stopped; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!stopped) {
      fprintf(stderr, "Stop did not end within %d s\n", seconds);
      std::_Exit(1);
    }
  });
  host.Stop();
  stopped = true;
  watchdog.join();
}

int ThreadCount() {
  // One thread first, so that whatever the runtime makes for its first thread is there before
  // anybody counts. A joined thread may still be listed for a moment after the join (its ID is
  // released before the kernel has reaped it): wait until it is gone, or the first count would
  // take it for one of the process's threads.
  static const bool warmed = [] {
    pid_t tid = 0;
    std::thread([&tid] { tid = gettid(); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::yield();
    }
    return true;
  }();
  (void)warmed;
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      count += entry->d_name[0] != '.';
    }
    closedir(dir);
  }
  return count;
}
