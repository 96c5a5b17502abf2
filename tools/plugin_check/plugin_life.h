// One plug-in's life as the core would give it, for the plug-in check tool: load with the core's
// own loader (its settings file and SDK version included), report what Load told, then Open, the
// module status and settings documents, the initial Read, the test events, a request if asked,
// a time open if asked, Close and Unload. Every event the plug-in posts meanwhile goes to a
// stand-in for the core's callback that prints it with the result code the core would answer;
// a summary by kind and result code ends the report. Everything is printed to standard output,
// one flushed line at a time; the plug-in's log lines (tilo_log) go to standard error.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "tiloserver/tilo_plugin.h"

// The test event handed to the plug-in through Write (or IOCTL code 2), chosen by the options.
struct TestEvent {
  uint32_t type = TILO_TYPE_SELECTOR_1;
  uint32_t eventClass = 0;
  uint32_t senderId = 0x00000001u;  // a stand-in for another plug-in
  std::string payload = "tiloserver-plugin-check test event";
};

// What the life does besides the fixed steps, chosen by the options.
struct LifePlan {
  TestEvent test;           // also the type, class and payload of the request
  uint32_t events = 1;      // deliveries of the test event
  bool request = false;     // post a request to the plug-in's Read
  uint32_t requestKey = 1;  // its key; not 0
  double openSeconds = 0;   // time the plug-in stays open before Close
  bool showValues = false;  // print the settings' values (secrets still masked), not only keys
};

// Where the life is, shared with the watching parent across the fork: `step` counts calls into
// the plug-in (the parent restarts its time limit whenever it moves), `phase` names the current
// one, `verdict` is the child's CheckStatus, recorded right before the child exits with it (-1
// until then). The parent believes an exit status only when it matches the verdict: a plug-in
// that ends the process itself (exit or _exit from one of its entries or threads) leaves none,
// whatever status it exits with. All are plain lock-free atomics in shared memory.
struct LifeProgress {
  std::atomic<uint32_t> step{0};
  std::atomic<int> phase{0};
  std::atomic<int> verdict{-1};
};

// What the life is doing, in order. PhaseName gives the words the reports use.
enum LifePhase : int {
  kPhaseStarting,
  kPhaseLoad,
  kPhaseOpen,
  kPhaseDocuments,
  kPhaseRead,
  kPhaseWrite,
  kPhaseRequest,
  kPhaseOpenTime,
  kPhaseClose,
  kPhaseCallThreads,
  kPhaseUnload,
  kPhaseDone,
};
const char* PhaseName(int phase);

// Exit statuses of the tool (the child's own, and those the parent adds).
enum CheckStatus : int {
  kCheckPassed = 0,
  kCheckNotLoaded = 1,  // refused by the permission rule, not a library, no Load, Load failed,
                        // reserved ID
  kCheckCrashed = 2,    // a signal ended the plug-in's process, or the plug-in ended it itself
  kCheckHung = 3,       // a call did not return within the time limit
  kCheckUsage = 64,
};

// Runs the whole life of the plug-in at `path` in this process and returns a CheckStatus.
// Meant for a child process: a fault in the plug-in ends the process that runs it.
int RunPluginLife(const std::string& path, const LifePlan& plan, LifeProgress& progress);
