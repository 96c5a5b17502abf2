#include "app/tilo_server_app.h"

#include <signal.h>
#include <wx/cmdline.h>
#include <wx/filefn.h>

#include "app/console_mode.h"
#include "app/daemon_mode.h"
#include "core/core.h"

Core* g_core = nullptr;

wxIMPLEMENT_CLASS(tiloServerApp, wxAppConsole);

namespace {

// Every normalisation except case folding.
const int kNormalizeFlags = wxPATH_NORM_DEPR_OLD_DEFAULT;  // 0xF7

}  // namespace

wxFileName LocateExecutable(const wxString& programName) {
  wxFileName path;
  path.Assign(programName, wxPATH_NATIVE);
  // A name with a directory part was found by the shell relative to the current directory, which
  // normalisation makes absolute; only a bare name was found through PATH.
  if (!wxIsAbsolutePath(path.GetFullPath()) && !path.HasVolume() && path.GetDirCount() == 0) {
    wxPathList searchPath;
    searchPath.AddEnvList("PATH");
    path.Assign(searchPath.FindAbsoluteValidPath(programName), wxPATH_NATIVE);
  }
  path.Normalize(kNormalizeFlags, wxEmptyString, wxPATH_NATIVE);
  return path;
}

tiloServerApp::tiloServerApp() {
  m_instanceChecker.Create("tiloServer", wxEmptyString);
}

tiloServerApp::~tiloServerApp() = default;

void tiloServerApp::OnInitCmdLine(wxCmdLineParser& parser) {
  wxAppConsole::OnInitCmdLine(parser);
  static const wxCmdLineEntryDesc kSwitches[] = {
      {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize", wxCMD_LINE_VAL_NONE,
       wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
  };
  parser.SetDesc(kSwitches);
}

bool tiloServerApp::OnCmdLineParsed(wxCmdLineParser& parser) {
  if (!wxAppConsole::OnCmdLineParsed(parser)) {
    return false;
  }
  m_debugMode = parser.Found("debug");
  return true;
}

bool tiloServerApp::OnInit() {
  if (!wxAppConsole::OnInit()) {
    return false;
  }
  m_exePath = LocateExecutable(argc > 0 ? argv[0] : wxString());
  wxSetWorkingDirectory(m_exePath.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE));
  g_core = new Core(m_exePath);
  return true;
}

int tiloServerApp::OnRun() {
  // A write to a pipe or socket whose reader has gone, by a plug-in or by the service itself,
  // fails with EPIPE instead of ending the whole service without its stop sequence.
  signal(SIGPIPE, SIG_IGN);
  return m_debugMode ? RunConsoleMode(*g_core) : RunDaemonMode(*g_core, m_exePath);
}

int tiloServerApp::OnExit() {
  delete g_core;
  g_core = nullptr;
  return wxAppConsole::OnExit();
}
