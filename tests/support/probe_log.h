// Reads what the probe test plug-ins recorded: one line per call, in the order the calls
// happened across all plug-ins of a directory (see tests/plugins/probe.c).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct ProbeLine {
  std::string plugin;  // file name of the copy that wrote it
  std::string what;    // load, open, write, ioctl, read, close, unload, ...
  std::map<std::string, std::string> fields;

  const std::string& operator[](const std::string& key) const;
  long Number(const std::string& key) const;  // decimal or 0x-hex field
  bool OnMainThread() const { return Number("main") == 1; }
};

class ProbeLog {
 public:
  explicit ProbeLog(std::string path) : m_path(std::move(path)) {}

  std::vector<ProbeLine> Lines() const;
  // Lines of one plug-in (empty: every plug-in) and one kind (empty: every kind).
  std::vector<ProbeLine> Lines(const std::string& plugin, const std::string& what) const;
  // The plug-ins that wrote each line of kind `what`, in log order.
  std::vector<std::string> Callers(const std::string& what) const;
  // Waits until `done` holds (it is asked again whenever a little time has passed).
  static bool WaitUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until some line satisfies `match`.
  bool WaitFor(const std::function<bool(const ProbeLine&)>& match,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the plug-in has written `count` lines of kind `what`.
  bool WaitForCount(const std::string& plugin, const std::string& what, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Position of the first line of `plugin` and `what`, or -1.
  int IndexOf(const std::string& plugin, const std::string& what) const;
  std::string Dump() const;

 private:
  std::string m_path;
};
