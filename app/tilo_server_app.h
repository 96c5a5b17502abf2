// The application object of the service, a wxWidgets console application. The library creates
// the one instance inside wxEntry; OnInit parses the command line (-d/--debug, -f/--foreground,
// --syslog, --version, --metrics, --check-config, plus the library's help and verbose switches),
// locates the executable, makes its directory the working directory, constructs the one Core and,
// with
// --metrics, opens the operator endpoint's socket; OnRun runs console, foreground or daemon mode
// (or only prints the version); OnExit closes the endpoint and destroys the Core. Everything runs
// on the main thread.
#pragma once

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/snglinst.h>

#include <memory>
#include <string>

#include "app/listen_address.h"

class Core;
class OperatorEndpoint;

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
  // The lock named "tiloServer" in the user's home, held while the service runs in the console
  // or the foreground. Nothing consults it: a second instance runs like the first (in the daemon
  // mode the PID file and the daemon's instance guard keep a second daemon from starting; a
  // second -f on the same directory learns of the first through its own guard, see
  // foreground_mode.h). Being of no use to the
  // service, a lock that cannot be had (no home, or a home it may not see) is no error, and it
  // is not taken at all where it never could hold: by the daemon, whose launcher exits at once,
  // nor for --version or --help.
  std::unique_ptr<wxSingleInstanceChecker> m_instanceChecker;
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
  // True with --check-config: OnRun runs the configuration test instead of the service.
  bool m_checkConfig = false;
  // With --metrics: where the operator endpoint listens; the endpoint once its socket is open, or
  // m_endpointFailed when it could not be opened (OnRun then starts nothing).
  bool m_metrics = false;
  ListenAddress m_metricsAddress;
  wxString m_metricsText;
  std::unique_ptr<OperatorEndpoint> m_endpoint;
  bool m_endpointFailed = false;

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
