// A private view of the machine for tests of the daemon and its system log. The test process
// enters its own mount namespace (root only) in which:
//  - /dev is a private copy of the machine's /dev, without its "log", so the test can bind its
//    own datagram socket at /dev/log and read what the process and its children send to syslog;
//  - /run is an empty private tmpfs, so the daemon's PID file never meets that of a real one;
//  - the network is a namespace of its own with only the loopback interface, so the daemon's
//    instance guard (an abstract unix socket name) never meets that of a real one either.
// Nothing of this is seen outside the test process and its children.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Enters the sandbox. Call from main before any thread exists. Returns an empty string on
// success, otherwise why the sandbox cannot be had here (tests then skip and say so).
std::string EnterSyslogSandbox();

// Why the sandbox is unavailable in this process; empty when it was entered.
const std::string& SyslogSandboxUnavailableReason();

// One line received on /dev/log, as glibc's syslog formats it:
// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT".
struct SyslogRecord {
  int facility = -1;  // LOG_DAEMON etc. (already shifted, as in <syslog.h>)
  int priority = -1;  // LOG_ERR etc.
  std::string ident;
  int pid = -1;
  std::string text;
  std::string raw;
};

// Binds a datagram socket at /dev/log and collects every record sent to it, on a thread of its
// own, until destroyed. Any thread may query.
class SyslogReceiver {
 public:
  SyslogReceiver();
  ~SyslogReceiver();
  SyslogReceiver(const SyslogReceiver&) = delete;
  SyslogReceiver& operator=(const SyslogReceiver&) = delete;

  // Waits for the first record (in arrival order) that satisfies `match`.
  bool WaitFor(const std::function<bool(const SyslogRecord&)>& match,
               std::chrono::milliseconds timeout, SyslogRecord* found = nullptr);
  // Waits for a record with exactly this text.
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout,
                   SyslogRecord* found = nullptr);
  std::vector<SyslogRecord> Records();

 private:
  void Receive();

  int m_socket = -1;
  int m_stopPipe[2] = {-1, -1};
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::vector<SyslogRecord> m_records;  // guarded by m_mutex
  std::thread m_thread;
};

std::string DescribeRecords(const std::vector<SyslogRecord>& records);
