#include "app/qvserver_app.h"

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "app/executable_path.h"
#include "core/core.h"

Core* theCore = nullptr;

wxIMPLEMENT_CLASS(qvServerApp, wxAppConsole);
wxIMPLEMENT_APP_CONSOLE(qvServerApp);

qvServerApp::qvServerApp() : instanceChecker("qvServer") { executablePath.Clear(); }

void qvServerApp::OnInitCmdLine(wxCmdLineParser& parser) {
  wxAppConsole::OnInitCmdLine(parser);
  static const wxCmdLineEntryDesc entries[] = {
      {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize", wxCMD_LINE_VAL_NONE,
       wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
  };
  parser.SetDesc(entries);
}

bool qvServerApp::OnCmdLineParsed(wxCmdLineParser& parser) {
  if (!wxAppConsole::OnCmdLineParsed(parser)) return false;
  debugMode = parser.Found("debug");
  if (instanceChecker.IsAnotherRunning()) {
    wxLogError(_("qvServer is already running.  Stop qvServer first."));
    return false;
  }
  return true;
}

bool qvServerApp::OnInit() {
  // Parses the command line; usage text and failure for help or an error.
  if (!wxAppConsole::OnInit()) return false;

  executablePath = ResolveExecutablePath(argc > 0 ? argv[0] : wxString());
  // Modules and core.xml are found beside the executable.
  wxSetWorkingDirectory(executablePath.GetPath(wxPATH_GET_VOLUME));

  theCore = new Core(executablePath);  // not started: the daemon forks first
  return true;
}

int qvServerApp::OnExit() {
  delete theCore;
  theCore = nullptr;
  return wxAppConsole::OnExit();
}
