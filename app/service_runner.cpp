// The run step: the Core in the foreground until a key is pressed, or in a
// daemon until a stop signal. The daemon is forked off before the Core
// starts, while the process still has a single thread.
#include <libdaemon/dfork.h>
#include <stdio.h>
#include <sys/stat.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <cerrno>
#include <memory>

#include "app/crash_report.h"
#include "app/daemon_control.h"
#include "app/log_syslog.h"
#include "app/qvserver_app.h"
#include "core/core.h"

namespace {

constexpr int DAEMON_REPORT_SECONDS = 60;

void Say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

}  // namespace

int qvServerApp::OnRun() {
  if (versionOnly) {
    printf("qvServer %d.%d.%d.%d\n", CORE_VERSION_MAJOR, CORE_VERSION_MINOR, CORE_VERSION_RELEASE,
           CORE_VERSION_BUILD);
    return 0;
  }
  return debugMode ? RunForeground() : RunDaemon();
}

// No signal handling (SIGPIPE aside, ignored since OnInit) and no syslog
// target: a terminal session.
int qvServerApp::RunForeground() {
  Say("starting the core...\n");
  if (!theCore->Start()) {
    wxLogError(_("Core did not start."));
    return 1;
  }
  Say("\npress any key to stop the core\n\n");
  getchar();  // end of input ends the wait as well
  Say("\nstopping the core...\n\n");
  theCore->Stop();
  return 0;
}

int qvServerApp::RunDaemon() {
  PrepareDaemonIdentity();
  ReturnChannel channel;
  if (!channel.Open()) return errno;
  const pid_t pid = daemon_fork();
  if (pid < 0) return errno;
  if (pid > 0) {
    instanceChecker.HandOver();
    return WaitForDaemon(channel);
  }
  channel.BecomeDaemonSide();
  return ServeAsDaemon(channel);
}

// A daemon that dies before it reports (a module's constructor that calls
// abort, a Load that crashes) closes the channel; that ends the wait at once
// and takes the same branch as the timeout.
int qvServerApp::WaitForDaemon(ReturnChannel& channel) {
  const int value = channel.Wait(DAEMON_REPORT_SECONDS);
  if (value == 0) return 0;
  if (value > 0) {
    wxLogError("Daemon returned %i", value);
    return value;
  }
  wxLogError(_("Timeout waiting for service to signal that it is running."));
  wxLogError(_("Please verify that the service is responding by connecting to it with a client."));
  return 255;
}

int qvServerApp::ServeAsDaemon(ReturnChannel& parent) {
  // Descriptors inherited from the caller would keep its pipes open for the
  // daemon's whole life; only the instance lock and the channel stay.
  int keep[3] = {-1, -1, -1};  // ended by the first -1
  int kept = 0;
  for (int fd : {instanceChecker.Descriptor(), parent.WriteEnd()})
    if (fd >= 0) keep[kept++] = fd;
  daemon_close_allv(keep);
  instanceChecker.RecordOwner();
  umask(022);
  wxSetWorkingDirectory(executablePath.GetPath(wxPATH_GET_VOLUME));

  // From here on every log line goes to the system log, and so does the
  // report of a fatal signal.
  std::unique_ptr<wxLog> console(wxLog::SetActiveTarget(new wxLogSyslog(DAEMON_IDENT)));
  InstallCrashReportToSyslog(DAEMON_IDENT);

  PidFile pidFile;
  if (!pidFile.Create()) {
    wxLogSysError("Could not create PID file");
    parent.Send(DAEMON_NO_PID_FILE);
  }
  StopSignalWait stopSignal;
  if (!stopSignal.Registered()) parent.Send(DAEMON_NO_SIGNALS);
  stopSignal.OnStatistics([this] { theCore->LogStatistics(); });

  if (theCore->Start()) {
    wxLogMessage("Successfully started");
    parent.Send(DAEMON_RUNNING);
    stopSignal.Wait();
  } else {
    wxLogSysError("Service routine did not start.");
    parent.Send(DAEMON_CORE_NOT_STARTED);
  }

  theCore->Stop();
  stopSignal.Done();
  pidFile.Remove();
  wxLogMessage("Done");
  return 0;
}
