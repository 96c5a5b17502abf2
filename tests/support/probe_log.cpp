/*
 * Parses the probe log file into ProbeLine records and polls it for the waits. Each line's first
 * word becomes the plug-in, each word holding '=' becomes a field, and the other words are joined
 * by single spaces into `what`. Nothing is cached: every query, wait step and dump reads the whole
 * file again, so each one sees the lines that plug-ins have appended since.
 */
#include "tests/support/probe_log.h"

#include <fstream>
#include <sstream>
#include <thread>

const std::string& ProbeLine::operator[](const std::string& key) const {
  // A missing key returns this static text, so the returned reference stays valid; Number on a
  // missing key gives 0.
  static const std::string kMissing = "<missing>";
  auto it = fields.find(key);
  return it == fields.end() ? kMissing : it->second;
}

long ProbeLine::Number(const std::string& key) const {
  // Base 0 takes "12" as 12, "0x1F" as 31 and "010" as octal 8; text that is not a number gives 0.
  return std::strtol((*this)[key].c_str(), nullptr, 0);
}

std::vector<ProbeLine> ProbeLog::Lines() const {
  std::vector<ProbeLine> lines;
  std::ifstream in(m_path);
  // A log that cannot be opened yields no lines rather than an error.
  for (std::string text; std::getline(in, text);) {
    std::istringstream words(text);
    ProbeLine line;
    words >> line.plugin;
    for (std::string word; words >> word;) {
      size_t equals = word.find('=');
      if (equals == std::string::npos) {
        // "a.so open write key=7" gives what "open write" and field key "7".
        line.what += (line.what.empty() ? "" : " ") + word;
      } else {
        // Only the first '=' splits, so "a=b=c" is key "a" with value "b=c"; a repeated key keeps
        // its last value.
        line.fields[word.substr(0, equals)] = word.substr(equals + 1);
      }
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<ProbeLine> ProbeLog::Lines(const std::string& plugin, const std::string& what) const {
  std::vector<ProbeLine> selected;
  for (const ProbeLine& line : Lines()) {
    if ((plugin.empty() || line.plugin == plugin) && (what.empty() || line.what == what)) {
      selected.push_back(line);
    }
  }
  return selected;
}

std::vector<std::string> ProbeLog::Callers(const std::string& what) const {
  std::vector<std::string> names;
  for (const ProbeLine& line : Lines("", what)) {
    names.push_back(line.plugin);
  }
  return names;
}

bool ProbeLog::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    // `done` is asked once before the deadline is checked, so a zero timeout still tests it once;
    // after that it is asked about every 5 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool ProbeLog::WaitFor(const std::function<bool(const ProbeLine&)>& match,
                       std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        for (const ProbeLine& line : Lines()) {
          if (match(line)) {
            return true;
          }
        }
        return false;
      },
      timeout);
}

bool ProbeLog::WaitForCount(const std::string& plugin, const std::string& what, size_t count,
                            std::chrono::milliseconds timeout) const {
  // At least `count`, so more lines than asked for also end the wait.
  return WaitUntil([&] { return Lines(plugin, what).size() >= count; }, timeout);
}

int ProbeLog::IndexOf(const std::string& plugin, const std::string& what) const {
  // The index is taken over the full log of every plug-in, so two results can be compared to order
  // calls across plug-ins.
  std::vector<ProbeLine> lines = Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].plugin == plugin && lines[i].what == what) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string ProbeLog::Dump() const {
  std::ifstream in(m_path);
  std::stringstream text;
  text << "probe log:\n" << in.rdbuf();
  return text.str();
}
