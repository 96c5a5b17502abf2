#include "tools/plugin_check/plugin_life.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "core/entry_calls.h"
#include "core/host_services.h"
#include "core/metrics_report.h"
#include "core/plugin_loader.h"
#include "core/plugin_settings.h"
#include "events/call_records.h"
#include "events/delivery_records.h"
#include "events/match.h"
#include "events/post_rules.h"
#include "events/stream_sequences.h"
#include "monitor/documents.h"
#include "runtime/file_names.h"

namespace {

// Payload bytes shown per line; longer payloads end in "...".
const size_t kMaxShown = 200;

// Serialises output: the plug-in may post from any of its threads.
std::mutex g_outputMutex;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_outputMutex);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

// A payload as one printable line: bytes outside printable ASCII become '.'.
std::string Printable(const void* data, uint32_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  size_t shown = bytes == nullptr ? 0 : std::min<size_t>(size, kMaxShown);
  for (size_t i = 0; i < shown; ++i) {
    text += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
  }
  if (shown < size && bytes != nullptr) {
    text += "...";
  }
  return text;
}

const char* ResultName(int32_t code) {
  switch (code) {
    case TILO_RESULT_DONE:
      return "done";
    case TILO_RESULT_REFUSED:
      return "refused";
    case TILO_RESULT_NO_SEQUENCE:
      return "no open sequence";
    case TILO_RESULT_SEQUENCE_FULL:
      return "sequence full";
    case TILO_RESULT_THROTTLED:
      return "throttled";
    case TILO_RESULT_NO_MEMORY:
      return "no memory";
  }
  return "?";
}

// What the stand-in callback knows of the plug-in and of the life. Written by the main thread
// before the plug-in can see a change; read by whichever thread posts.
struct CallbackState {
  std::atomic<bool> idKnown{false};
  std::atomic<uint32_t> pluginId{0};
  std::atomic<bool> closed{false};  // Close has returned: posts are refused from now on
  PluginInfo info{};                // as Load left it; written before idKnown is set
  PluginReadEntry read = nullptr;   // the plug-in's Read; written before idKnown is set
  StreamSequences sequences;
  std::mutex heldMutex;
  std::set<const void*> held;  // payloads the plug-in kept and has not released yet
  std::mutex tallyMutex;
  std::map<std::pair<std::string, int32_t>, uint64_t> posts;  // by kind and result code
  std::set<uint32_t> cancelled;                               // keys, under tallyMutex
  std::atomic<uint64_t> logLines[5];                          // by TILO_LOG_* level
};

// Set on the thread of the Read that serves the request (--request) while it runs: as in the
// core, answers are admitted from that thread only.
thread_local bool t_servingRequest = false;

CallbackState g_state;
LifeProgress* g_progress = nullptr;

void Enter(int phase) {
  g_progress->phase.store(phase);
  g_progress->step.fetch_add(1);
}

// The queue path's state in the tool: sequences are kept as the core keeps them; payloads always
// fit (nothing is queued); no thread serves a request, so every answer is refused.
struct CheckQueueSteps {
  std::string& note;
  int32_t AdmitStream(uint32_t sender, bool sequenceStart) {
    return g_state.sequences.Admit(sender, sequenceStart, false);
  }
  int32_t TakePayload() { return TILO_RESULT_DONE; }
  void CloseSequence(uint32_t sender) { g_state.sequences.Close(sender); }
  bool AdmitAnswer(uint32_t key) {
    if (!t_servingRequest) {
      note += "an answer outside a Read that serves a request";
      return false;
    }
    std::lock_guard<std::mutex> lock(g_state.tallyMutex);
    if (g_state.cancelled.count(key) != 0) {
      note += "an answer with a cancelled key";
      return false;
    }
    note += "answer from the Read that serves the request; ";
    return true;
  }
  void DropPayload() {}
  void Append() {}
};

// The core's answer to one post, decided by the core's own post rules, with a note on what the
// core would do next. The tool routes nothing: events and requests are not delivered anywhere.
int32_t Answer(const CoreEventFields& fields, std::string& note) {
  if (g_state.closed.load()) {
    note = "after Close: the core no longer accepts posts";
    return TILO_RESULT_REFUSED;
  }
  switch (ClassifyPost(fields)) {
    case PostAction::kRelease: {
      if (!MayRelease(fields.senderId)) {
        note = "WARNING: release in the core's name (holder 0x80000000): ignored";
        return TILO_RESULT_DONE;
      }
      std::lock_guard<std::mutex> lock(g_state.heldMutex);
      if (g_state.held.erase(fields.data) != 0) {
        note = "release: hold given up";
      } else {
        note = "release of a buffer not held: ignored";
      }
      return TILO_RESULT_DONE;
    }
    case PostAction::kQueue: {
      if (g_state.idKnown.load() && fields.senderId != g_state.pluginId.load()) {
        note = "WARNING: sender is not the plug-in's own ID; ";
      }
      CheckQueueSteps steps{note};
      int32_t code = DecideQueued(fields, steps);
      if (code == TILO_RESULT_REFUSED) {
        return code;  // the note says why
      }
      if (IsStreamEvent(fields)) {
        note += code == TILO_RESULT_DONE ? "stream event queued" : "stream event refused";
      } else {
        note += (fields.type & TILO_TYPE_IOCTL_TO_OTHERS) != 0
                    ? "queued; goes to every other plug-in through IOCTL code 2"
                    : "queued for delivery";
      }
      return code;
    }
    case PostAction::kCancel: {
      std::lock_guard<std::mutex> lock(g_state.tallyMutex);
      g_state.cancelled.insert(fields.requestKey);
      note = "cancel of the request key";
      return TILO_RESULT_DONE;
    }
    case PostAction::kRequest:
      break;
  }
  {
    std::lock_guard<std::mutex> lock(g_state.tallyMutex);
    g_state.cancelled.erase(fields.requestKey);  // a request revives its key
  }
  note = "request: Read in every plug-in whose masks match";
  if (g_state.idKnown.load() &&
      GetsRequest(g_state.info, g_state.read, fields.type, RequestMatchValue(fields.eventClass))) {
    note += " (this one included)";
  }
  return TILO_RESULT_DONE;
}

// The kind of a post, for the summary.
std::string PostKind(const CoreEventFields& fields) {
  switch (ClassifyPost(fields)) {
    case PostAction::kRelease:
      return "release";
    case PostAction::kCancel:
      return "cancel";
    case PostAction::kRequest:
      return "request";
    case PostAction::kQueue:
      break;
  }
  if (fields.requestKey != 0) {
    return "answer";
  }
  if (IsStreamEvent(fields)) {
    return "stream event";
  }
  return (fields.type & TILO_TYPE_IOCTL_TO_OTHERS) != 0 ? "event to the others" : "event";
}

extern "C" int32_t CheckCallback(const CoreEvent* event, CoreEventResult* result) {
  if (event == nullptr || result == nullptr) {
    Say("post      WARNING: null event or result record; the core ignores it\n");
    return 0;
  }
  const CoreEventFields& fields = event->fields;
  std::string note;
  result->resultCode = Answer(fields, note);
  {
    std::lock_guard<std::mutex> lock(g_state.tallyMutex);
    ++g_state.posts[{PostKind(fields), result->resultCode}];
  }
  Say("post      from 0x%08X key %u type 0x%03X class 0x%08X (%u bytes) \"%s\" -> %d %s: %s\n",
      static_cast<unsigned>(fields.senderId), static_cast<unsigned>(fields.requestKey),
      static_cast<unsigned>(fields.type), static_cast<unsigned>(fields.eventClass),
      static_cast<unsigned>(fields.dataSize),
      fields.type == TILO_TYPE_RELEASE ? "" : Printable(fields.data, fields.dataSize).c_str(),
      static_cast<int>(result->resultCode), ResultName(result->resultCode), note.c_str());
  return 0;
}

void Keep(const void* data, uint32_t keep) {
  if (keep != 0 && data != nullptr) {
    std::lock_guard<std::mutex> lock(g_state.heldMutex);
    g_state.held.insert(data);
  }
}

// One event on the delivery path, routed as the core routes it to this one plug-in: through
// IOCTL code 2 when it asks to go to the others, else through Write when a mask admits it.
// Returns what the entry returned; nothing when no entry was called. `quiet`: prints only what
// is unusual (an entry that returned non-zero), for the repeated test events.
std::optional<int32_t> Deliver(const PluginRow& plugin, const CoreEventFields& fields,
                               const char* what, bool quiet = false) {
  switch (DeliveryRule(fields).For(plugin.route.info, plugin.route.write, plugin.route.ioctl)) {
    case DeliveryVia::kIoctl: {
      EventIoctlCall call = MakeEventIoctlCall(fields.dataSize, fields.data);
      if (!quiet) {
        Say("%-9s IOCTL code 2 (%u bytes): %s\n", what, static_cast<unsigned>(fields.dataSize),
            Printable(fields.data, fields.dataSize).c_str());
      }
      Enter(g_progress->phase.load());
      int32_t code = plugin.route.ioctl(&call.args, &call.result);
      Keep(fields.data, call.result.keep);
      if (!quiet || code != 0) {
        Say("%-9s IOCTL returned %d, keep %u\n", what, code,
            static_cast<unsigned>(call.result.keep));
      }
      return code;
    }
    case DeliveryVia::kWrite: {
      WriteCall call = MakeWriteCall(fields);
      if (!quiet) {
        Say("%-9s Write from 0x%08X type 0x%03X class 0x%08X (%u bytes): %s\n", what,
            static_cast<unsigned>(fields.senderId), static_cast<unsigned>(fields.type),
            static_cast<unsigned>(fields.eventClass), static_cast<unsigned>(fields.dataSize),
            Printable(fields.data, fields.dataSize).c_str());
      }
      Enter(g_progress->phase.load());
      int32_t code = plugin.route.write(&call.args, &call.result);
      Keep(fields.data, call.result.keep);
      if (!quiet || code != 0) {
        Say("%-9s Write returned %d, keep %u\n", what, code,
            static_cast<unsigned>(call.result.keep));
      }
      return code;
    }
    case DeliveryVia::kNoIoctlEntry:
      Say("%-9s not delivered: no IOCTL entry\n", what);
      break;
    case DeliveryVia::kNoWriteEntry:
      Say("%-9s not delivered: no Write entry\n", what);
      break;
    case DeliveryVia::kNotAccepted:
      Say("%-9s not delivered: acceptsWrite is 0\n", what);
      break;
    case DeliveryVia::kNoMask:
      Say("%-9s not delivered: no mask selected by type 0x%03X admits class 0x%08X\n", what,
          static_cast<unsigned>(fields.type), static_cast<unsigned>(fields.eventClass));
      break;
  }
  return std::nullopt;
}

CoreEventFields Notice(const std::string& payload) {
  CoreEventFields fields{};
  fields.dataSize = static_cast<uint32_t>(payload.size());
  fields.data = payload.data();
  fields.senderId = TILO_CORE_SENDER_ID;
  fields.type = TILO_NOTICE_DOCUMENT;
  fields.eventClass = TILO_EVENT_CLASS_XML_DOCUMENT;
  return fields;
}

// The SDK version and the settings, as the host functions hand them to the plug-in: their keys,
// and their values only when asked, through the one rule that masks secrets. Operators run the
// tool on production settings and paste what it prints.
void ReportHost(const PluginRow& plugin, bool showValues) {
  if (plugin.hasSdkVersion) {
    Say("sdk       %u.%u (this tool: %d.%d)\n", static_cast<unsigned>(plugin.sdkVersion >> 16),
        static_cast<unsigned>(plugin.sdkVersion & 0xFFFFu), TILO_SDK_VERSION_MAJOR,
        TILO_SDK_VERSION_MINOR);
  } else {
    Say("sdk       none: built before SDK %d.%d, or without its header\n", TILO_SDK_VERSION_MAJOR,
        TILO_SDK_VERSION_MINOR);
  }
  if (plugin.host == nullptr) {
    return;
  }
  const HostPlugin& host = plugin.host->plugin();
  if (host.settings.empty()) {
    Say("settings  none from %s (absent, empty or not used)\n", host.configPath.c_str());
    return;
  }
  Say("settings  %zu from %s%s\n", host.settings.size(), host.configPath.c_str(),
      showValues ? "" : " (values not shown: --show-values shows them, secrets masked)");
  // The keys the plug-in declares secret are hidden as well as those the rule knows.
  const char* declared = plugin.library
                             ? static_cast<const char*>(
                                   dlsym(plugin.library->GetLibHandle(), TILO_SYMBOL_SETTINGS_KEYS))
                             : nullptr;
  for (const auto& entry : host.settings) {
    if (showValues) {
      Say("setting   %s = %s\n", entry.first.c_str(),
          PrintableSettingValue(entry.first, entry.second, declared).c_str());
    } else {
      Say("setting   %s\n", entry.first.c_str());
    }
  }
}

// The metrics the plug-in registered, with their values, and its health, as it left them.
void ReportOwnFigures(const HostPlugin& host) {
  std::vector<MetricReading> readings = host.metrics.Read();
  if (readings.empty()) {
    Say("metrics   none registered\n");
  }
  for (const MetricReading& reading : readings) {
    std::string labels;
    for (const auto& [name, value] : reading.labels) {
      labels += (labels.empty() ? "{" : ",") + name + "=\"" + PrometheusLabelValue(value) + "\"";
    }
    labels += labels.empty() ? "" : "}";
    Say("metric    %s%s %lld (%s)\n", PluginMetricFamily(reading.kind, reading.name).c_str(),
        labels.c_str(), static_cast<long long>(reading.value),
        reading.kind == MetricKind::kCounter ? "counter" : "gauge");
  }
  PluginHealth::Reading health = host.health.Read();
  if (health.state == TILO_HEALTH_OK) {
    Say("health    ok\n");
  } else {
    Say("health    degraded: %s\n",
        health.reason.empty() ? "no reason given" : health.reason.c_str());
  }
}

// The plug-in's log lines: on standard error, each level counted; debug lines included.
void LogLine(unsigned long level, const std::string& text) {
  int index = level == wxLOG_Error     ? TILO_LOG_ERROR
              : level == wxLOG_Warning ? TILO_LOG_WARNING
              : level == wxLOG_Debug   ? TILO_LOG_DEBUG
                                       : TILO_LOG_INFO;
  g_state.logLines[index].fetch_add(1);
  static const char* const kNames[] = {"", "error", "warning", "info", "debug"};
  std::lock_guard<std::mutex> lock(g_outputMutex);
  fprintf(stderr, "log %-7s %s\n", kNames[index], text.c_str());
  fflush(stderr);
}

void ReportSummary() {
  std::lock_guard<std::mutex> lock(g_state.tallyMutex);
  if (g_state.posts.empty()) {
    Say("posted    nothing\n");
  }
  for (const auto& entry : g_state.posts) {
    Say("posted    %-19s -> %2d %-16s x %llu\n", entry.first.first.c_str(),
        static_cast<int>(entry.first.second), ResultName(entry.first.second),
        static_cast<unsigned long long>(entry.second));
  }
  Say("logged    %llu error, %llu warning, %llu info, %llu debug\n",
      static_cast<unsigned long long>(g_state.logLines[TILO_LOG_ERROR].load()),
      static_cast<unsigned long long>(g_state.logLines[TILO_LOG_WARNING].load()),
      static_cast<unsigned long long>(g_state.logLines[TILO_LOG_INFO].load()),
      static_cast<unsigned long long>(g_state.logLines[TILO_LOG_DEBUG].load()));
}

void ReportInfo(const PluginRow& plugin, bool showValues) {
  const PluginInfo& info = plugin.route.info;
  Say("ID        0x%08X (%u)\n", static_cast<unsigned>(info.pluginId),
      static_cast<unsigned>(info.pluginId));
  for (int i = 0; i < TILO_INTEREST_MASK_COUNT; ++i) {
    Say("mask %d    selector 0x%03X  0x%08X\n", i, TILO_TYPE_SELECTOR(i),
        static_cast<unsigned>(info.interestMask[i]));
  }
  Say("flags     loadIoctl %u, acceptsRead %u, acceptsWrite %u\n", info.loadIoctl, info.acceptsRead,
      info.acceptsWrite);
  Say("load      returned %d, loadError %d, %lld ms\n", plugin.loadCode, info.loadError,
      static_cast<long long>(plugin.loadTime));
  ReportHost(plugin, showValues);
  struct Entry {
    const char* name;
    bool present;
  };
  const Entry entries[] = {
      {"Open", plugin.open != nullptr},         {"Close", plugin.close != nullptr},
      {"Read", plugin.route.read != nullptr},   {"Write", plugin.route.write != nullptr},
      {"IOCTL", plugin.route.ioctl != nullptr}, {"Unload", plugin.unload != nullptr},
      {"Seek", plugin.seek != nullptr}};
  std::string present = "Load";
  std::string missing;
  for (const Entry& entry : entries) {
    (entry.present ? present : missing) += std::string(" ") + entry.name;
  }
  Say("entries   %s%s%s\n", present.c_str(),
      missing.empty() ? "" : "; not exported:", missing.c_str());
  if (info.loadIoctl != 0 && plugin.route.ioctl == nullptr) {
    Say("WARNING   loadIoctl is set but there is no IOCTL entry\n");
  }
  if (info.acceptsRead != 0 && plugin.route.read == nullptr) {
    Say("WARNING   acceptsRead is set but there is no Read entry\n");
  }
  if (info.acceptsWrite != 0 && plugin.route.write == nullptr) {
    Say("WARNING   acceptsWrite is set but there is no Write entry\n");
  }
}

}  // namespace

const char* PhaseName(int phase) {
  static const char* const kNames[] = {"start",
                                       "Load",
                                       "Open",
                                       "the documents through IOCTL code 2",
                                       "the initial Read",
                                       "the test events",
                                       "the request",
                                       "the time open",
                                       "Close",
                                       "waiting for the Read and load-time IOCTL calls",
                                       "Unload",
                                       "the end"};
  return phase >= 0 && phase <= kPhaseDone ? kNames[phase] : "?";
}

namespace {

// What one life holds from phase to phase. The documents and the test event's payload live
// until the end: the plug-in may keep holds on them.
struct Life {
  explicit Life(const LifePlan& lifePlan) : plan(lifePlan) {}
  const LifePlan& plan;
  PluginRow plugin;
  std::thread loadIoctl;
  std::thread initialRead;
  std::string status;
  std::string settings;
};

// Loads the plug-in with the core's own loader; kCheckPassed when it loaded.
int LoadPhase(const std::string& path, Life& life) {
  Enter(kPhaseLoad);
  PluginRow& plugin = life.plugin;
  const wxString fileName = wxFileName(FileNameFromBytes(path)).GetFullName();
  PluginLoadOutcome outcome =
      LoadPluginFile(FileNameFromBytes(path), fileName, &g_state, CheckCallback, plugin);
  switch (outcome) {
    case PluginLoadOutcome::kLoaded:
      break;
    case PluginLoadOutcome::kUnsafe:
    case PluginLoadOutcome::kSameLibrary:  // not here: the tool loads one plug-in
      Say("NOT LOADED: the core refuses this file (see the message above)\n");
      return kCheckNotLoaded;
    case PluginLoadOutcome::kNotOpened:
      Say("NOT LOADED: the dynamic loader refused the file (see the message above)\n");
      return kCheckNotLoaded;
    case PluginLoadOutcome::kNewerSdk:
      Say("NOT LOADED: built for a newer SDK than this service's (see the message above)\n");
      return kCheckNotLoaded;
    case PluginLoadOutcome::kUndeclaredSetting:
      Say("NOT LOADED: its settings file holds a key it does not declare (see the message "
          "above)\n");
      return kCheckNotLoaded;
    case PluginLoadOutcome::kNoLoad:
      Say("NOT LOADED: the library exports no \"Load\" entry; it is not a plug-in\n");
      return kCheckNotLoaded;
    case PluginLoadOutcome::kLoadFailed:
      ReportInfo(plugin, life.plan.showValues);
      Say("NOT LOADED: Load returned %d with loadError %d; the core calls nothing else\n",
          plugin.loadCode, plugin.route.info.loadError);
      return kCheckNotLoaded;
    case PluginLoadOutcome::kReservedId:
      ReportInfo(plugin, life.plan.showValues);
      Say("NOT LOADED: ID 0x%08X is reserved; the core calls Unload and nothing else\n",
          static_cast<unsigned>(plugin.route.info.pluginId));
      return kCheckNotLoaded;
  }
  g_state.info = plugin.route.info;
  g_state.read = plugin.route.read;
  g_state.pluginId.store(plugin.route.info.pluginId);
  g_state.idKnown.store(true);
  ReportInfo(plugin, life.plan.showValues);
  return kCheckPassed;
}

// The load-time IOCTL runs on a thread of its own, alongside everything that follows.
void StartLoadIoctl(Life& life) {
  const PluginRow& plugin = life.plugin;
  if (plugin.route.info.loadIoctl == 0 || plugin.route.ioctl == nullptr) {
    return;
  }
  Say("ioctl     IOCTL code 1 starts on its own thread\n");
  life.loadIoctl = std::thread([&plugin] {
    EventIoctlCall call = MakeLoadIoctlCall();
    int32_t code = plugin.route.ioctl(&call.args, &call.result);
    Say("ioctl     IOCTL code 1 returned %d\n", code);
  });
}

void OpenPhase(Life& life) {
  Enter(kPhaseOpen);
  if (std::optional<EntryOutcome> opened = CallOpen(life.plugin)) {
    Say("open      returned %d, %lld ms\n", opened->code,
        static_cast<long long>(opened->milliseconds));
  } else {
    Say("open      no Open entry: skipped\n");
  }
}

// The module status and settings documents, as the core posts them after Open.
void DocumentsPhase(Life& life) {
  Enter(kPhaseDocuments);
  const PluginRow& plugin = life.plugin;
  life.status = PrintCompact(ModuleStatusDocument(
      "tiloserver", {{FileNameBytes(plugin.route.fileName), plugin.openCode, plugin.loadTime,
                      plugin.openTime, plugin.route.info.pluginId}}));
  life.settings = PrintCompact(SettingsDocument(true));
  Deliver(plugin, Notice(life.status), "status");
  Deliver(plugin, Notice(life.settings), "settings");
}

void InitialReadPhase(Life& life) {
  Enter(kPhaseRead);
  const PluginRow& plugin = life.plugin;
  if (!TakesReads(plugin.route.info, plugin.route.read)) {
    Say("read      no initial Read: %s\n",
        plugin.route.info.acceptsRead == 0 ? "acceptsRead is 0" : "no Read entry");
    return;
  }
  Say("read      initial Read (no payload, key 0) starts on its own thread\n");
  life.initialRead = std::thread([&plugin] {
    ReadArgs args = MakeReadArgs(0, nullptr, 0);
    ReadResult result = MakeReadResult();
    int32_t code = plugin.route.read(&args, &result);
    Say("read      initial Read returned %d\n", code);
  });
}

// The test event, as many times as asked: the first few deliveries in full; of the rest only
// what is unusual, then a count.
void TestEventsPhase(const Life& life) {
  Enter(kPhaseWrite);
  const TestEvent& test = life.plan.test;
  CoreEventFields event{};
  event.dataSize = static_cast<uint32_t>(test.payload.size());
  event.data = test.payload.empty() ? nullptr : test.payload.data();
  event.senderId = test.senderId;
  event.type = test.type;
  event.eventClass = test.eventClass;
  const uint32_t kShownEvents = 3;
  std::map<int32_t, uint64_t> returns;
  for (uint32_t i = 0; i < life.plan.events; ++i) {
    std::optional<int32_t> code = Deliver(life.plugin, event, "event", i >= kShownEvents);
    if (!code) {
      break;  // said why once; the others would not be delivered either
    }
    ++returns[*code];
  }
  if (life.plan.events > kShownEvents && !returns.empty()) {
    std::string counts;
    for (const auto& entry : returns) {
      counts += " " + std::to_string(entry.first) + " x " + std::to_string(entry.second);
    }
    Say("events    %u test events delivered; returned:%s\n",
        static_cast<unsigned>(life.plan.events), counts.c_str());
  }
}

// A request goes to Read when the plug-in accepts Read and a mask admits its class, on a thread
// of its own that may answer. Its Read is waited for before anything else happens, so that its
// answers meet an open plug-in; one that does not return within the time limit is reported as
// hung.
void RequestPhase(const Life& life) {
  Enter(kPhaseRequest);
  const LifePlan& plan = life.plan;
  const TestEvent& test = plan.test;
  const PluginRow& plugin = life.plugin;
  if (!plan.request) {
    return;
  }
  if (!GetsRequest(plugin.route.info, plugin.route.read, test.type,
                   RequestMatchValue(test.eventClass))) {
    if (!TakesReads(plugin.route.info, plugin.route.read)) {
      Say("request   not delivered: %s\n",
          plugin.route.info.acceptsRead == 0 ? "acceptsRead is 0" : "no Read entry");
    } else {
      Say("request   not delivered: no mask selected by type 0x%03X admits class 0x%08X as a "
          "request\n",
          static_cast<unsigned>(test.type), static_cast<unsigned>(test.eventClass));
    }
    return;
  }
  Say("request   Read with key %u (%zu bytes) starts on its own thread: %s\n",
      static_cast<unsigned>(plan.requestKey), test.payload.size(),
      Printable(test.payload.data(), static_cast<uint32_t>(test.payload.size())).c_str());
  std::thread([&plugin, &plan] {
    ReadArgs args = MakeReadArgs(static_cast<uint32_t>(plan.test.payload.size()),
                                 plan.test.payload.empty() ? nullptr : plan.test.payload.data(),
                                 plan.requestKey);
    ReadResult result = MakeReadResult();
    t_servingRequest = true;
    int32_t code = plugin.route.read(&args, &result);
    t_servingRequest = false;
    Say("request   Read with key %u returned %d\n", static_cast<unsigned>(plan.requestKey), code);
  }).join();
}

// Open for a while, so that the plug-in's timers and threads run; the watching parent sees the
// tool's own progress meanwhile, not a hung call.
void OpenTimePhase(const LifePlan& plan) {
  Enter(kPhaseOpenTime);
  if (plan.openSeconds <= 0) {
    return;
  }
  Say("open      for %g s\n", plan.openSeconds);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(plan.openSeconds));
  for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(100), end - now));
    Enter(kPhaseOpenTime);
  }
}

void ClosePhase(const Life& life) {
  Enter(kPhaseClose);
  if (std::optional<EntryOutcome> closed = CallClose(life.plugin)) {
    Say("close     returned %d\n", closed->code);
  } else {
    Say("close     no Close entry: skipped\n");
  }
  g_state.closed.store(true);
}

// As the core does: no library is unloaded while a call thread still runs inside it.
void WaitForCallThreads(Life& life) {
  Enter(kPhaseCallThreads);
  if (life.initialRead.joinable()) {
    life.initialRead.join();
  }
  if (life.loadIoctl.joinable()) {
    life.loadIoctl.join();
  }
}

// Unload, then the library closes; what the plug-in reported of itself is read last.
void UnloadPhase(Life& life) {
  Enter(kPhaseUnload);
  PluginRow& plugin = life.plugin;
  if (std::optional<EntryOutcome> unloaded = CallUnload(plugin)) {
    Say("unload    returned %d\n", unloaded->code);
  } else {
    Say("unload    no Unload entry: skipped\n");
  }
  std::shared_ptr<HostPlugin> host = plugin.host != nullptr ? plugin.host->shared() : nullptr;
  CloseLibrary(plugin);
  if (host != nullptr) {
    ReportOwnFigures(*host);
  }
}

void EndPhase() {
  Enter(kPhaseDone);
  size_t held = 0;
  {
    std::lock_guard<std::mutex> lock(g_state.heldMutex);
    held = g_state.held.size();
  }
  if (held != 0) {
    Say("WARNING   %zu kept buffer(s) never released; the core frees them after the last Unload\n",
        held);
  }
  ReportSummary();
  Say("PASSED    the plug-in went through its whole life\n");
}

}  // namespace

int RunPluginLife(const std::string& path, const LifePlan& plan, LifeProgress& progress) {
  g_progress = &progress;
  SetHostLogSink(LogLine);
  Say("plug-in   %s\n", path.c_str());
  Life life(plan);
  if (int status = LoadPhase(path, life); status != kCheckPassed) {
    return status;
  }
  StartLoadIoctl(life);
  OpenPhase(life);
  DocumentsPhase(life);
  InitialReadPhase(life);
  TestEventsPhase(life);
  RequestPhase(life);
  OpenTimePhase(plan);
  ClosePhase(life);
  WaitForCallThreads(life);
  UnloadPhase(life);
  EndPhase();
  return kCheckPassed;
}
