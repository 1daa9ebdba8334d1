// The application object: command line, single-instance guard, the
// executable's location and the one Core. Everything here runs on the main
// thread, before the Core is started and after it has been stopped.
#pragma once

#include <sys/types.h>
#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/filename.h>

#include <memory>

#include "app/instance_guard.h"
#include "support/thread.h"

class Core;
class ReturnChannel;

// The one Core: created by OnInit, started and stopped by OnRun, destroyed
// by OnExit. Main thread only.
extern std::unique_ptr<Core> theCore;

class qvServerApp : public wxAppConsole {
 public:
  qvServerApp();

  bool OnInit() override;
  int OnRun() override;  // app/service_runner.cpp
  int OnExit() override;
  void OnInitCmdLine(wxCmdLineParser& parser) override;
  bool OnCmdLineParsed(wxCmdLineParser& parser) override;

 private:
  int RunForeground();
  int RunDaemon();
  int WaitForDaemon(ReturnChannel& channel, pid_t daemon);
  int ServeAsDaemon(ReturnChannel& parent);

  // The main thread's, for the crash report (the daemon inherits it).
  AltSignalStack mainThreadSignalStack;
  // Held from construction to destruction; a daemon forked off holds it on
  // until it ends.
  InstanceGuard instanceChecker;
  wxFileName executablePath;  // absolute and normalised once OnInit is through
  bool debugMode = false;     // the "debug" switch: run in the foreground
  bool versionOnly = false;   // the "version" switch: print the version, run nothing

  wxDECLARE_CLASS(qvServerApp);
};

wxDECLARE_APP(qvServerApp);
