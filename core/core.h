// The Core is the one plug-in host object of the process. The application constructs it with the
// executable's absolute path, calls Start when it begins to run, Stop when it is told to end, and
// destroys it at exit. Between Start and Stop the Core owns the plug-in table and the wake-up
// trigger of its delivery thread.
//
// Threads: construction, Start, Stop and destruction run on the application's main thread, each
// at most once and in that order; Start may be skipped (the launching parent of daemon mode
// destroys a Core it never started), and Stop accepts a Core whose Start was skipped.
#pragma once

#include <time.h>
#include <wx/filename.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/plugin_record.h"
#include "runtime/pt_trigger.h"

class Core {
 public:
  // REQUIRES: `executable` is absolute and normalised. Makes this Core the target of the plug-in
  // callback.
  explicit Core(const wxFileName& executable);
  // REQUIRES: Stop has been called if Start was. Clears the callback target if it is this Core.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Makes the wake-up trigger, empties the plug-in table and clears the throttling state.
  // Never fails: always returns true.
  bool Start();
  // Undoes Start: empties the plug-in table and destroys the trigger.
  void Stop();

 private:
  friend class CoreTestPeer;

  // Made by Start, destroyed by Stop; null outside that window.
  std::unique_ptr<pt::trigger> m_wakeup;
  // In table order. Written only by Start and Stop.
  std::vector<PluginRecord> m_plugins;
  // Constant after construction.
  const wxFileName m_executable;
  // Throttling state, reset by every Start.
  std::atomic<bool> m_memoryLow{false};
  time_t m_lowMemoryTime = 0;
};

// The Core that the plug-in callback forwards to: set by the Core's construction, cleared by its
// destruction, so a callback without a Core finds null.
extern std::atomic<Core*> g_callbackTarget;
