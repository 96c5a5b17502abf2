// tiloserver-plugin-check: loads one plug-in exactly as the service would and drives it through a
// short life, in a process of its own, so that a plug-in that crashes or hangs is reported as
// such.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wx/cmdline.h>
#include <wx/init.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "events/event_queue.h"
#include "runtime/file_names.h"
#include "tiloserver/tilo_plugin.h"
#include "tools/plugin_check/plugin_life.h"

namespace {

const char kUsage[] =
    "usage: tiloserver-plugin-check [options] FILE.so\n"
    "\n"
    "Loads FILE.so as tiloserver would (same permission rule, same settings file, same library\n"
    "flags, same records), prints what its Load reported and the SDK version it was built with,\n"
    "then calls Open, hands it the module status and settings documents through IOCTL code 2,\n"
    "starts the initial Read if it accepts Read, delivers the test event, posts a request if\n"
    "asked, keeps the plug-in open if asked, calls Close and Unload. Every event it posts is\n"
    "printed with the result code the service would answer, and summed up by kind and result\n"
    "code at the end; its log lines go to standard error. The plug-in runs in a child process.\n"
    "\n"
    "options:\n"
    "  --timeout SECONDS   time each call may take before the plug-in counts as hung (5)\n"
    "  --type N            type word of the test event and the request (0x002, selector 1)\n"
    "  --class N           class word of the test event and the request (0)\n"
    "  --sender N          sender ID of the test event (0x00000001)\n"
    "  --payload FILE      payload of the test event and the request: the bytes of FILE\n"
    "                      (a regular file of at most 256 MiB less 192 bytes)\n"
    "  --payload-text TEXT payload of the test event and the request: TEXT\n"
    "  --events N          deliver the test event N times (1; 0 delivers none)\n"
    "  --request           post a request to the plug-in's Read and admit its answers\n"
    "  --key K             request key of the request (1)\n"
    "  --duration SECONDS  keep the plug-in open this long before Close (0)\n"
    "  --show-values       print the values of the plug-in's settings, not only their keys\n"
    "                      (secrets still masked: keys such as token, password, apikey, and\n"
    "                      everything between \"://\" and the last '@' of a URL)\n"
    "  --help              this text\n"
    "\n"
    "exit status: 0 passed, 1 not loaded, 2 crashed (or the plug-in ended the process itself),\n"
    "3 hung, 64 bad command line\n";

bool ParseNumber(const char* text, uint32_t& value) {
  char* end = nullptr;
  errno = 0;
  unsigned long parsed = strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || parsed > 0xFFFFFFFFul) {
    return false;
  }
  value = static_cast<uint32_t>(parsed);
  return true;
}

struct Options {
  std::string path;
  double timeoutSeconds = 5;
  LifePlan plan;
};

bool ParseSeconds(const std::string& text, double& seconds) {
  char* end = nullptr;
  seconds = strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && seconds >= 0 && seconds < 1e7;
}

// The largest payload the service hands to a plug-in: one event fills the queue's bound.
constexpr size_t kMaxPayload = EventQueue::kDefaultLimit - sizeof(CoreEvent);

// The payload file at `path`: a regular file (never a FIFO or a device, which could block or
// never end) of at most kMaxPayload bytes, read whole. False, after saying why, otherwise.
bool ReadPayloadFile(const std::string& path, std::string& bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    fprintf(stderr, "tiloserver-plugin-check: payload file %s: %s\n", path.c_str(),
            strerror(errno));
    return false;
  }
  struct stat info;
  const char* problem = nullptr;
  if (fstat(fd, &info) != 0) {
    problem = strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    problem = "not a regular file";
  } else if (static_cast<uint64_t>(info.st_size) > kMaxPayload) {
    problem = "larger than the largest payload the service delivers";
  }
  bytes.clear();
  char buffer[65536];
  while (problem == nullptr) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      problem = strerror(errno);
    } else if (got == 0) {
      break;
    } else if (bytes.size() + static_cast<size_t>(got) > kMaxPayload) {
      problem = "larger than the largest payload the service delivers";  // it grew meanwhile
    } else {
      bytes.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  if (problem != nullptr) {
    fprintf(stderr, "tiloserver-plugin-check: payload file %s: %s (at most %zu bytes)\n",
            path.c_str(), problem, kMaxPayload);
    return false;
  }
  return true;
}

// False (after saying why) on a bad command line. Arguments are taken as bytes, exactly (file
// names and the payload alike).
bool ParseOptions(int argc, char** argv, Options& options, bool& help) {
  static const wxCmdLineEntryDesc kOptions[] = {
      {wxCMD_LINE_OPTION, nullptr, "timeout", "", wxCMD_LINE_VAL_STRING, 0},
      {wxCMD_LINE_OPTION, nullptr, "type", "", wxCMD_LINE_VAL_STRING, 0},
      {wxCMD_LINE_OPTION, nullptr, "class", "", wxCMD_LINE_VAL_STRING, 0},
      {wxCMD_LINE_OPTION, nullptr, "sender", "", wxCMD_LINE_VAL_STRING, 0},
      {wxCMD_LINE_OPTION, nullptr, "payload", "", wxCMD_LINE_VAL_STRING, 0},
      {wxCMD_LINE_OPTION, nullptr, "payload-text", "", wxCMD_LINE_VAL_STRING, 0},
      {wxCMD_LINE_OPTION, nullptr, "events", "", wxCMD_LINE_VAL_STRING, 0},
      {wxCMD_LINE_SWITCH, nullptr, "request", "", wxCMD_LINE_VAL_NONE, 0},
      {wxCMD_LINE_SWITCH, nullptr, "show-values", "", wxCMD_LINE_VAL_NONE, 0},
      {wxCMD_LINE_OPTION, nullptr, "key", "", wxCMD_LINE_VAL_STRING, 0},
      {wxCMD_LINE_OPTION, nullptr, "duration", "", wxCMD_LINE_VAL_STRING, 0},
      {wxCMD_LINE_SWITCH, nullptr, "help", "", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
      {wxCMD_LINE_PARAM, nullptr, nullptr, "FILE.so", wxCMD_LINE_VAL_STRING,
       wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE},
      wxCMD_LINE_DESC_END};
  std::vector<wxString> arguments;
  for (int i = 0; i < argc; ++i) {
    arguments.push_back(FileNameFromBytes(argv[i]));
  }
  std::vector<wxChar*> pointers;
  for (wxString& argument : arguments) {
    pointers.push_back(const_cast<wxChar*>(argument.wx_str()));
  }
  pointers.push_back(nullptr);
  wxCmdLineParser parser(argc, pointers.data());
  parser.SetDesc(kOptions);
  switch (parser.Parse(false)) {
    case -1:
      help = true;
      return true;
    case 0:
      break;
    default:
      return false;
  }

  // Each option's check of its value; false when the value is bad.
  struct Check {
    const char* name;
    bool (*valid)(const std::string& text, Options& options);
  } checks[] = {
      {"timeout",
       [](const std::string& text, Options& options) {
         return ParseSeconds(text, options.timeoutSeconds) && options.timeoutSeconds > 0;
       }},
      {"type",
       [](const std::string& text, Options& options) {
         return ParseNumber(text.c_str(), options.plan.test.type) &&
                options.plan.test.type != TILO_TYPE_RELEASE &&
                options.plan.test.type != TILO_TYPE_CANCEL;
       }},
      {"class",
       [](const std::string& text, Options& options) {
         return ParseNumber(text.c_str(), options.plan.test.eventClass);
       }},
      {"sender",
       [](const std::string& text, Options& options) {
         return ParseNumber(text.c_str(), options.plan.test.senderId) &&
                options.plan.test.senderId != TILO_NO_SENDER;
       }},
      {"payload",
       [](const std::string& text, Options& options) {
         return ReadPayloadFile(text, options.plan.test.payload);
       }},
      {"payload-text",
       [](const std::string& text, Options& options) {
         options.plan.test.payload = text;
         return true;
       }},
      {"events", [](const std::string& text,
                    Options& options) { return ParseNumber(text.c_str(), options.plan.events); }},
      {"key",
       [](const std::string& text, Options& options) {
         return ParseNumber(text.c_str(), options.plan.requestKey) && options.plan.requestKey != 0;
       }},
      {"duration", [](const std::string& text,
                      Options& options) { return ParseSeconds(text, options.plan.openSeconds); }},
  };
  for (const Check& check : checks) {
    wxString value;
    if (!parser.Found(check.name, &value)) {
      continue;
    }
    std::string text = FileNameBytes(value);
    if (!check.valid(text, options)) {
      fprintf(stderr, "tiloserver-plugin-check: bad value '%s' for an option\n", text.c_str());
      return false;
    }
  }
  options.plan.request = parser.Found("request");
  options.plan.showValues = parser.Found("show-values");
  if (parser.GetParamCount() != 1) {
    fprintf(stderr, "tiloserver-plugin-check: give exactly one plug-in file\n");
    return false;
  }
  options.path = FileNameBytes(parser.GetParam(0));
  // A bare name is a file in the current directory, as for every other file tool; the dynamic
  // loader would look it up on the library search path instead.
  if (options.path.find('/') == std::string::npos) {
    options.path.insert(0, "./");
  }
  return true;
}

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// The plug-in runs in a grandchild of the tool, the runner; its parent, the middle process, only
// waits for it and hands its wait status up. The tool itself keeps the clock: a plug-in that
// stops or kills its parent (getppid) reaches the middle process, never the one that times it.
// Shared across both forks, beside LifeProgress.
struct Runner {
  std::atomic<pid_t> pid{0};       // the runner, once forked
  std::atomic<int> waitStatus{0};  // as waitpid gave it
  std::atomic<bool> ended{false};  // waitStatus is the runner's
};

// The runner: a plug-in fault ends this process with the signal's default action, which is
// reported, never with a handler of a runtime that would turn it into an ordinary exit.
[[noreturn]] void RunPlugin(const Options& options, LifeProgress& progress, pid_t middle) {
  // Ends with the middle process, so that no plug-in outlives the tool's verdict.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != middle) {
    _exit(kCheckCrashed);
  }
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
  }
  int status = RunPluginLife(options.path, options.plan, progress);
  fflush(stdout);
  fflush(stderr);
  progress.verdict.store(status);
  _exit(status);
}

// The middle process: starts the runner and waits for it.
[[noreturn]] void RunMiddle(const Options& options, LifeProgress& progress, Runner& runner) {
  pid_t self = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    _exit(kCheckCrashed);
  }
  if (pid == 0) {
    RunPlugin(options, progress, self);
  }
  runner.pid.store(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  runner.waitStatus.store(status);
  runner.ended.store(true);
  _exit(0);
}

// Ends the runner and the middle process, whatever state they are in, and reaps the middle one.
void KillBoth(pid_t middle, Runner& runner) {
  if (pid_t pid = runner.pid.load(); pid > 0) {
    kill(pid, SIGKILL);
  }
  kill(middle, SIGKILL);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
}

// The verdict the runner's wait status gives. Its exit status counts only as far as the runner
// itself got: a plug-in that exits the process, with whatever status, would end the service just
// as a crash does.
int Judge(int status, LifeProgress& progress) {
  if (WIFEXITED(status)) {
    int verdict = progress.verdict.load();
    if (verdict >= 0 && verdict == WEXITSTATUS(status)) {
      return verdict;
    }
    printf("EXITED    the plug-in ended the process itself with status %d during %s\n",
           WEXITSTATUS(status), PhaseName(progress.phase.load()));
    return kCheckCrashed;
  }
  int signal = WTERMSIG(status);
  printf("CRASHED   signal %d (%s) during %s\n", signal, strsignal(signal),
         PhaseName(progress.phase.load()));
  return kCheckCrashed;
}

// The tool: waits for the middle process, restarting the time limit whenever the plug-in enters
// another call.
int Watch(pid_t middle, const Options& options, LifeProgress& progress, Runner& runner) {
  uint32_t step = progress.step.load();
  double deadline = Now() + options.timeoutSeconds;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(middle, &status, WNOHANG | WUNTRACED);
    if (done == middle && WIFSTOPPED(status)) {
      // Nothing but the plug-in has a reason to stop the process that waits for it.
      KillBoth(middle, runner);
      printf(
          "STOPPED   the plug-in's parent process was stopped (signal %d, %s) during %s; "
          "the plug-in was killed\n",
          WSTOPSIG(status), strsignal(WSTOPSIG(status)), PhaseName(progress.phase.load()));
      return kCheckCrashed;
    }
    if (done == middle) {
      if (WIFEXITED(status) && runner.ended.load()) {
        return Judge(runner.waitStatus.load(), progress);
      }
      if (pid_t pid = runner.pid.load(); pid > 0) {
        kill(pid, SIGKILL);
      }
      printf(
          "CRASHED   the plug-in's parent process ended (%s %d) during %s; the plug-in was "
          "killed\n",
          WIFSIGNALED(status) ? "signal" : "status",
          WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status),
          PhaseName(progress.phase.load()));
      return kCheckCrashed;
    }
    if (done < 0 && errno != EINTR) {
      perror("tiloserver-plugin-check: waitpid");
      KillBoth(middle, runner);
      return kCheckCrashed;
    }
    uint32_t now = progress.step.load();
    if (now != step) {
      step = now;
      deadline = Now() + options.timeoutSeconds;
    } else if (Now() > deadline) {
      KillBoth(middle, runner);
      printf("HUNG      no return within %g s during %s; the plug-in was killed\n",
             options.timeoutSeconds, PhaseName(progress.phase.load()));
      return kCheckHung;
    }
    usleep(10 * 1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  UseExactFileNames();
  // Before the command line: its parser reports errors through wxWidgets' message output.
  wxInitializer initializer;
  if (!initializer.IsOk()) {
    fprintf(stderr, "tiloserver-plugin-check: the wxWidgets base library did not initialise\n");
    return kCheckCrashed;
  }
  Options options;
  bool help = false;
  if (!ParseOptions(argc, argv, options, help)) {
    fputs(kUsage, stderr);
    return kCheckUsage;
  }
  if (help) {
    fputs(kUsage, stdout);
    return kCheckPassed;
  }

  struct Shared {
    LifeProgress progress;
    Runner runner;
  };
  void* shared =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    perror("tiloserver-plugin-check: mmap");
    return kCheckCrashed;
  }
  auto* state = new (shared) Shared;
  fflush(stdout);
  fflush(stderr);
  pid_t middle = fork();
  if (middle < 0) {
    perror("tiloserver-plugin-check: fork");
    return kCheckCrashed;
  }
  if (middle == 0) {
    RunMiddle(options, state->progress, state->runner);
  }
  int status = Watch(middle, options, state->progress, state->runner);
  fflush(stdout);
  return status;
}
