// Runs a program as a child of the test with its standard input on a pipe and its standard
// output and error captured. Reading happens on a thread of the object's own; any thread of the
// test may query. The destructor kills a child that still runs and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ChildOptions {
  ChildOptions(std::string program, std::vector<std::string> argv)
      : program(std::move(program)), argv(std::move(argv)) {}

  std::string program;                 // path handed to exec, as a shell would have found it
  std::vector<std::string> argv;       // argv[0] included
  std::string cwd;                     // empty: the test's own
  std::vector<std::string> extra_env;  // NAME=value entries added to (or replacing) the test's
};

// The exit status of a process: the code it exited with, or -N when signal N ended it.
using ExitStatus = int;

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }
  void WriteStdin(const std::string& text);
  void CloseStdin();

  // Waits until standard output contains `needle`; false on time-out or when output ended.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout);
  // The same for standard error.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout);
  // Waits for the child to end; nothing when it still runs after `timeout`. Once it has ended,
  // also waits (a few seconds at most) until its output has been read to the end, so that
  // Stdout and Stderr hold everything it wrote; a process it left behind may keep the pipes open.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

  std::string Stdout();
  std::string Stderr();

 private:
  void ReadOutput(int outFd, int errFd);

  pid_t m_pid = -1;
  int m_stdin = -1;
  std::optional<ExitStatus> m_status;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_stdout;        // guarded by m_mutex
  std::string m_stderr;        // guarded by m_mutex
  bool m_outputEnded = false;  // guarded by m_mutex
  std::thread m_reader;
};

// Waits for a process that is not a child of this object but of the test itself (a daemon that
// the test adopted as subreaper); nothing when it still runs after `timeout`.
std::optional<ExitStatus> WaitForExit(pid_t pid, std::chrono::milliseconds timeout);
