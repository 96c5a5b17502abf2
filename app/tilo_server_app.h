// The application object of the service, a wxWidgets console application. The library creates
// the one instance inside wxEntry; OnInit parses the command line (-d/--debug, -f/--foreground,
// --syslog, --version, plus the library's help and verbose switches), locates the executable,
// makes its directory the working directory and constructs the one Core; OnRun runs console,
// foreground or daemon mode (or only prints the version); OnExit destroys the Core. Everything
// runs on the main thread.
#pragma once

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/snglinst.h>

#include <string>

class Core;

// The one Core, owned by the application: set by OnInit, destroyed and cleared by OnExit.
extern Core* g_core;

class tiloServerApp : public wxAppConsole {
 public:
  tiloServerApp();
  ~tiloServerApp() override;

  bool OnInit() override;
  int OnRun() override;
  int OnExit() override;
  void OnInitCmdLine(wxCmdLineParser& parser) override;
  bool OnCmdLineParsed(wxCmdLineParser& parser) override;

 private:
  // Created under the name "tiloServer" and never consulted: a second instance runs like the
  // first.
  wxSingleInstanceChecker m_instanceChecker;
  // After OnInit: the absolute, normalised path of the running executable.
  wxFileName m_exePath;
  // True with -d/--debug: console mode instead of daemon mode.
  bool m_debugMode = false;
  // True with -f/--foreground: the mode for supervisors; m_syslog (--syslog) sends its log to
  // syslog instead of standard error.
  bool m_foregroundMode = false;
  bool m_syslog = false;
  // True with --version: OnRun prints the version and nothing starts.
  bool m_versionOnly = false;

  wxDECLARE_CLASS(tiloServerApp);
};

// The program name exactly as the process received it (its first argument, bytes), kept by main
// before wxWidgets turns the arguments into text, which may not hold every byte. Null: none.
void KeepProgramName(const char* name);

// The absolute, normalised path of the executable started as `programName` (argv[0], bytes): a
// name with a directory part is taken relative to the current directory; a bare name is looked
// up through PATH, and when PATH does not have it (a caller of exec may pass any name), the file
// the kernel runs (/proc/self/exe) is taken, with a warning, instead of the current directory.
wxFileName LocateExecutable(const std::string& programName);
