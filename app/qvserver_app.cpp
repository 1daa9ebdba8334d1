#include "app/qvserver_app.h"

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "app/daemon_control.h"
#include "app/executable_path.h"
#include "core/core.h"

std::unique_ptr<Core> theCore;

wxIMPLEMENT_CLASS(qvServerApp, wxAppConsole);
wxIMPLEMENT_APP_CONSOLE(qvServerApp);

qvServerApp::qvServerApp() : instanceChecker("qvServer") { executablePath.Clear(); }

void qvServerApp::OnInitCmdLine(wxCmdLineParser& parser) {
  wxAppConsole::OnInitCmdLine(parser);
  static const wxCmdLineEntryDesc entries[] = {
      {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize", wxCMD_LINE_VAL_NONE,
       wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_SWITCH, nullptr, "version", "print the version and exit", wxCMD_LINE_VAL_NONE,
       wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
  };
  parser.SetDesc(entries);
}

bool qvServerApp::OnCmdLineParsed(wxCmdLineParser& parser) {
  if (!wxAppConsole::OnCmdLineParsed(parser)) return false;
  debugMode = parser.Found("debug");
  versionOnly = parser.Found("version");
  if (versionOnly) return true;
  if (instanceChecker.IsAnotherRunning()) {
    wxLogError(_("qvServer is already running.  Stop qvServer first."));
    return false;
  }
  // Without the lock nothing would keep a second instance out (and the PID
  // file of a running one would be replaced): no start at all.
  if (!instanceChecker.IsHeld()) {
    wxLogError("Cannot take the single-instance lock %s, not starting.", instanceChecker.Path());
    return false;
  }
  return true;
}

bool qvServerApp::OnInit() {
  // Parses the command line; usage text and failure for help or an error.
  if (!wxAppConsole::OnInit()) return false;
  if (versionOnly) return true;
  // Both modes, before any thread exists: a module that writes to a closed
  // pipe or socket gets EPIPE instead of ending the process.
  IgnoreBrokenPipes();

  executablePath = ResolveExecutablePath(argc > 0 ? argv[0] : wxString());
  // Modules and core.xml are found beside the executable.
  wxSetWorkingDirectory(executablePath.GetPath(wxPATH_GET_VOLUME));

  theCore = std::make_unique<Core>(executablePath);  // not started: the daemon forks first
  return true;
}

int qvServerApp::OnExit() {
  theCore.reset();
  return wxAppConsole::OnExit();
}
