// The run step: the Core in the foreground until a key is pressed or a stop
// signal arrives, or in a daemon until a stop signal. The daemon is forked
// off before the Core starts, while the process still has a single thread.
#include <libdaemon/dfork.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "app/crash_report.h"
#include "app/daemon_control.h"
#include "app/log_stderr.h"
#include "app/log_syslog.h"
#include "app/pid_file.h"
#include "app/qvserver_app.h"
#include "app/unbuffered_terminal.h"
#include "core/core.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto DAEMON_REPORT_TIME = std::chrono::seconds(60);
constexpr auto DAEMON_END_POLL = std::chrono::milliseconds(5);

void Say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

// How the daemon `pid` ended, once it has by `deadline`: "exit status N",
// "signal N"; empty when it is not this process's to wait for or has not
// ended.
wxString HowItEnded(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      if (WIFEXITED(status)) return wxString::Format("exit status %d", WEXITSTATUS(status));
      if (WIFSIGNALED(status)) return wxString::Format("signal %d", WTERMSIG(status));
      return wxString();
    }
    if (ended < 0 && errno != EINTR) return wxString();
    if (Clock::now() >= deadline) return wxString();
    std::this_thread::sleep_for(DAEMON_END_POLL);
  }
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

// A terminal session: the log goes to standard error at once, a crash is
// reported there, and a key, the end of input or a stop signal (Ctrl-C)
// stops the core, which closes every module. SIGUSR1 prints the statistics.
int qvServerApp::RunForeground() {
  delete wxLog::SetActiveTarget(new wxLogStandardError);
  InstallCrashReportToStandardError();
  StopSignalWait stopSignal;
  stopSignal.OnStatistics([] { theCore->LogStatistics(); });
  Say("starting the core...\n");
  if (!theCore->Start()) {
    wxLogError(_("Core did not start."));
    theCore->Stop();
    return 1;
  }
  {
    // Switched before the prompt, so that it is true once it shows.
    UnbufferedTerminal keys(STDIN_FILENO);
    Say("\npress any key to stop the core\n\n");
    stopSignal.Wait(STDIN_FILENO);
  }
  Say("\nstopping the core...\n\n");
  theCore->Stop();
  return 0;
}

int qvServerApp::RunDaemon() {
  PrepareDaemonIdentity();
  ReturnChannel channel;
  if (!channel.Open()) return errno;
  // The daemon is a grandchild: as a subreaper this process becomes its
  // parent once the child between them has gone, and can tell how a daemon
  // that never reported ended. A daemon that reports is not waited for.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t pid = daemon_fork();
  if (pid < 0) return errno;
  if (pid > 0) {
    instanceChecker.HandOver();
    return WaitForDaemon(channel, pid);
  }
  channel.BecomeDaemonSide();
  return ServeAsDaemon(channel);
}

// A daemon that dies before it reports (a module's constructor that calls
// abort or exit, a Load that crashes) closes the channel, which ends the
// wait at once; the starter then says how it ended, with the crash report's
// line when a fatal signal ended it.
int qvServerApp::WaitForDaemon(ReturnChannel& channel, pid_t daemon) {
  const Clock::time_point deadline = Clock::now() + DAEMON_REPORT_TIME;
  const DaemonReport report = channel.Wait(deadline);
  if (report.kind == DaemonReport::Kind::VALUE) {
    if (report.value == 0) return 0;
    wxLogError("Daemon returned %i", report.value);
    return report.value;
  }
  if (report.kind == DaemonReport::Kind::ENDED) {
    const wxString how = HowItEnded(daemon, deadline);
    if (!how.empty() || !report.note.empty()) {
      wxString text = "Daemon ended before reporting its start";
      if (!how.empty()) text += ": " + how;
      if (!report.note.empty()) text += " (" + wxString::FromUTF8(report.note) + ")";
      wxLogError("%s.", text);
      return 255;
    }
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
  for (int fd : {instanceChecker.Descriptor(), ReturnChannel::WriteEnd()})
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
  stopSignal.OnStatistics([] { theCore->LogStatistics(); });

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
