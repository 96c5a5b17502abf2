#include "app/tilo_server_app.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <wx/cmdline.h>
#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/tokenzr.h>

#include "app/config_check_mode.h"
#include "app/console_mode.h"
#include "app/daemon_mode.h"
#include "app/foreground_mode.h"
#include "app/metrics_endpoint.h"
#include "app/wx_log_stderr.h"
#include "core/core.h"
#include "core/status_report.h"
#include "runtime/file_names.h"

Core* g_core = nullptr;

wxIMPLEMENT_CLASS(tiloServerApp, wxAppConsole);

namespace {

// Every normalisation except case folding.
const int kNormalizeFlags = wxPATH_NORM_DEPR_OLD_DEFAULT;  // 0xF7

std::string g_programName;

// The version of this build, on the first line of the help and alone with --version.
std::string VersionLine() {
  return std::string("tiloserver ") + kServiceVersion;
}

// The directories of PATH, split as wxPathList::AddEnvList splits them, but converted exactly.
void AddSearchPath(wxPathList& searchPath) {
  const char* value = getenv("PATH");
  if (value == nullptr) {
    return;
  }
  for (const wxString& directory : wxStringTokenize(FileNameFromBytes(value), ":;")) {
    searchPath.wxArrayString::Add(directory);
  }
}

// The file the kernel runs for this process; empty when /proc cannot tell.
wxString RunningExecutable() {
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", &target[0], target.size());
    if (length < 0) {
      return wxString();
    }
    if (static_cast<size_t>(length) < target.size()) {
      target.resize(static_cast<size_t>(length));
      return FileNameFromBytes(target);
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

void KeepProgramName(const char* name) {
  g_programName = name != nullptr ? name : "";
}

wxFileName LocateExecutable(const std::string& programName) {
  wxString name = FileNameFromBytes(programName);
  wxFileName path;
  path.Assign(name, wxPATH_NATIVE);
  // A name with a directory part was found by the shell relative to the current directory, which
  // normalisation makes absolute; only a bare name was found through PATH.
  if (!wxIsAbsolutePath(path.GetFullPath()) && !path.HasVolume() && path.GetDirCount() == 0) {
    wxPathList searchPath;
    AddSearchPath(searchPath);
    wxString found = searchPath.FindAbsoluteValidPath(name);
    if (found.empty()) {
      // The current directory says nothing about where the service is installed; it stays the
      // last resort, when /proc cannot tell.
      found = RunningExecutable();
      wxLogWarning("program name \"%s\" is not found through PATH; running %s", name,
                   found.empty() ? wxString("from the current directory") : found);
    }
    path.Assign(found, wxPATH_NATIVE);
  }
  path.Normalize(kNormalizeFlags, wxEmptyString, wxPATH_NATIVE);
  return path;
}

tiloServerApp::tiloServerApp() = default;

tiloServerApp::~tiloServerApp() = default;

void tiloServerApp::OnInitCmdLine(wxCmdLineParser& parser) {
  wxAppConsole::OnInitCmdLine(parser);
  static const wxCmdLineEntryDesc kSwitches[] = {
      {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize", wxCMD_LINE_VAL_NONE,
       wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_SWITCH, "f", "foreground",
       "run in the foreground under a supervisor: no PID file, SIGTERM stops it",
       wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_SWITCH, nullptr, "syslog", "with -f: log to syslog instead of standard error",
       wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_SWITCH, nullptr, "version", "print the version and exit", wxCMD_LINE_VAL_NONE,
       wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_SWITCH, nullptr, "check-config",
       "check core.xml and the plug-in directory without starting (exit status 0 or 1)",
       wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_OPTION, nullptr, "metrics",
       "serve /metrics, /health and /status over HTTP on [ADDRESS:]PORT (loopback when only a "
       "port is given)",
       wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
  };
  parser.SetDesc(kSwitches);
  parser.SetLogo(VersionLine());
}

bool tiloServerApp::OnCmdLineParsed(wxCmdLineParser& parser) {
  if (!wxAppConsole::OnCmdLineParsed(parser)) {
    return false;
  }
  m_debugMode = parser.Found("debug");
  m_foregroundMode = parser.Found("foreground");
  m_syslog = parser.Found("syslog");
  m_versionOnly = parser.Found("version");
  m_checkConfig = parser.Found("check-config");
  m_metrics = parser.Found("metrics", &m_metricsText);
  if ((m_foregroundMode && !m_debugMode) || m_checkConfig) {
    // For supervisors and the unit's check: every line dated and levelled, or with the journal's
    // priority prefix when standard error is the journal. Console mode and the daemon's launcher
    // keep the library's default lines, which scripts read.
    delete wxLog::SetActiveTarget(new wxLogStderrStamped());
  }
  std::string mistake;
  std::string addressProblem;
  if (m_metrics && !ParseListenAddress(std::string(m_metricsText.utf8_str()), &m_metricsAddress,
                                       &addressProblem)) {
    mistake = "--metrics " + std::string(m_metricsText.utf8_str()) + ": " + addressProblem;
  }
  if (m_debugMode && m_foregroundMode) {
    mistake = "-d and -f exclude each other";
  } else if (m_syslog && !m_foregroundMode) {
    mistake = "--syslog goes with -f only (the daemon always logs to syslog)";
  }
  if (!mistake.empty() && !m_versionOnly) {
    // Treated as any other bad command line: the reason, the usage, the library's failure status.
    wxLogError("%s", wxString::FromUTF8(mistake));
    parser.Usage();
    return false;
  }
  return true;
}

bool tiloServerApp::OnInit() {
  // The library's own standard error target, as it would set one up itself, except that file
  // names pass byte for byte, as in every other conversion of a name: "HH:MM:SS: Error: text".
  // Set before the command line is parsed; the parse replaces it for the modes that stamp their
  // lines (see OnCmdLineParsed).
  delete wxLog::SetActiveTarget(new wxLogStderr(nullptr, FileNameConv()));
  if (!wxAppConsole::OnInit()) {
    return false;
  }
  if (m_versionOnly) {
    return true;  // OnRun prints it; no Core is needed
  }
  m_exePath = LocateExecutable(g_programName);
  wxSetWorkingDirectory(m_exePath.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE));
  if (m_checkConfig) {
    return true;  // OnRun checks; nothing starts
  }
  g_core = new Core(m_exePath);
  if (m_metrics) {
    // Opened before any run mode begins, so that whoever starts the service reads why it could
    // not listen (the daemon's launcher still has standard error) and the service does not start.
    std::string problem;
    int listener = OpenListener(m_metricsAddress, &problem);
    if (listener < 0) {
      wxLogError("metrics endpoint: cannot listen on %s: %s", m_metricsText,
                 wxString::FromUTF8(problem));
      m_endpointFailed = true;
    } else {
      m_endpoint = std::make_unique<MetricsEndpoint>(*g_core, listener);
    }
  }
  return true;
}

int tiloServerApp::OnRun() {
  // A write to a pipe or socket whose reader has gone, by a plug-in or by the service itself,
  // fails with EPIPE instead of ending the whole service without its stop sequence.
  signal(SIGPIPE, SIG_IGN);
  if (m_versionOnly) {
    printf("%s\n", VersionLine().c_str());
    return 0;
  }
  if (m_checkConfig) {
    return RunConfigCheck(m_exePath);
  }
  if (m_endpointFailed) {
    return kEndpointUnavailable;
  }
  if (m_foregroundMode || m_debugMode) {
    wxLogNull quiet;  // whatever keeps the lock from being had is of no concern (see the member)
    m_instanceChecker = std::make_unique<wxSingleInstanceChecker>();
    m_instanceChecker->Create("tiloServer", wxEmptyString);
  }
  if (m_foregroundMode) {
    return RunForegroundMode(*g_core, m_syslog, m_endpoint.get());
  }
  return m_debugMode ? RunConsoleMode(*g_core, m_endpoint.get())
                     : RunDaemonMode(*g_core, m_exePath, m_endpoint.get());
}

int tiloServerApp::OnExit() {
  m_endpoint.reset();  // before the Core it reads
  delete g_core;
  g_core = nullptr;
  return wxAppConsole::OnExit();
}
