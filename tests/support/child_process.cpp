/*
 * Starts a program through fork and execve with its three standard streams on pipes, and collects
 * its standard output and error on a reader thread into strings guarded by one mutex. A condition
 * variable wakes waiters on each chunk and once both pipes have ended. Wait reaps the child
 * through WaitForExit and caches its status, then lets the reader finish so the captured text is
 * complete. The destructor closes standard input, kills a child still running and joins the
 * reader.
 */
#include "tests/support/child_process.h"

#include "tests/support/temp_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace {

// Exit code 3 gives 3 and death by signal 9 gives -9, so codes and signals never share a value.
ExitStatus Decode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Drops every inherited entry whose name (the text before the first '=') an entry of `extra` also
// names, then appends all of `extra`: with HOME=/a inherited and HOME=/b in `extra`, only HOME=/b
// remains, at the end.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& e : extra) {
      replaced = replaced || e.substr(0, e.find('=')) == name;
    }
    if (!replaced) {
      merged.push_back(text);
    }
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

// The service keeps a lock file in $HOME. Children of one test process share a home of their
// own, so that a service killed by another test cannot leave them a lock file to warn about.
std::vector<std::string> WithPrivateHome(std::vector<std::string> extra) {
  // A HOME given by the caller wins, and no private home is added.
  for (const std::string& entry : extra) {
    if (entry.rfind("HOME=", 0) == 0) {
      return extra;
    }
  }
  // Created on first use and shared by every later child of this process.
  static TempDir home;
  extra.push_back("HOME=" + home.path());
  return extra;
}

// The pointers point into `strings`, which must stay alive and unchanged until execve; the
// trailing null ends the array as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) {
    pointers.push_back(s.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every original pipe end out of the executed program, while the dup2 copies on
  // 0, 1 and 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  // Everything the child needs is prepared before the fork: after it, only exec-safe calls.
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = MergedEnvironment(WithPrivateHome(options.extra_env));
  std::vector<char*> argvPointers = Pointers(argv);
  std::vector<char*> envPointers = Pointers(env);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  m_pid = fork();
  if (m_pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (m_pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (cwd != nullptr && chdir(cwd) != 0) {
      // 126 and 127 tell a failed chdir apart from a failed execve in the exit status.
      _exit(126);
    }
    execve(options.program.c_str(), argvPointers.data(), envPointers.data());
    _exit(127);
  }
  // With the child's ends closed here, the reader sees end of file once the child and whatever
  // inherited those descriptors have closed them.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  m_stdin = in[1];
  m_reader = std::thread(&ChildProcess::ReadOutput, this, out[0], err[0]);
}

ChildProcess::~ChildProcess() {
  // Closing standard input first lets a child that reads until end of file finish on its own.
  CloseStdin();
  if (!Wait(std::chrono::milliseconds(0))) {
    kill(m_pid, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // Returns once both output pipes have ended; a process still holding them open keeps this
  // waiting.
  m_reader.join();
}

void ChildProcess::WriteStdin(const std::string& text) {
  // After CloseStdin this does nothing.
  if (m_stdin >= 0 && write(m_stdin, text.data(), text.size()) < 0) {
    throw std::runtime_error("write to child failed");
  }
}

void ChildProcess::CloseStdin() {
  if (m_stdin >= 0) {
    close(m_stdin);
    m_stdin = -1;
  }
}

void ChildProcess::ReadOutput(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    // A timeout of -1 blocks until a pipe is readable or hung up; an interrupted poll is retried,
    // and any other failure ends reading.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // End of file or a read error retires that pipe: its slot becomes -1 so later passes skip
      // it, and reading stops once both are retired.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      (i == 0 ? m_stdout : m_stderr).append(buffer, static_cast<size_t>(n));
      m_changed.notify_all();
    }
  }
  // Set however the loop ended, so waiters stop waiting for output that cannot come.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_outputEnded = true;
  m_changed.notify_all();
}

bool ChildProcess::WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The wait also ends when output has ended; the second find then decides, so ended output
  // without `needle` gives false.
  return m_changed.wait_for(lock, timeout, [&] {
    return m_stdout.find(needle) != std::string::npos || m_outputEnded;
  }) && m_stdout.find(needle) != std::string::npos;
}

bool ChildProcess::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] {
    return m_stderr.find(needle) != std::string::npos || m_outputEnded;
  }) && m_stderr.find(needle) != std::string::npos;
}

std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // Only the first successful wait reaps the child; later calls return the cached status.
  if (!m_status) {
    m_status = WaitForExit(m_pid, timeout);
    if (m_status) {
      std::unique_lock<std::mutex> lock(m_mutex);
      // Bounded because a process the child left behind may hold the pipes open past its exit.
      m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_outputEnded; });
    }
  }
  return m_status;
}

std::string ChildProcess::Stdout() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stdout;
}

std::string ChildProcess::Stderr() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stderr;
}

std::optional<ExitStatus> WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the process runs; polling every 10 ms until the deadline means a
    // zero timeout checks exactly once.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return Decode(status);
    }
    // A negative result, as for a pid that is not a child of this process, gives nothing at once.
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
