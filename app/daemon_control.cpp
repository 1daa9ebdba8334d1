#include "app/daemon_control.h"

#include <errno.h>
#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>
#include <pthread.h>
#include <sys/select.h>
#include <wx/log.h>

void PrepareDaemonIdentity() {
  daemon_pid_file_ident = DAEMON_IDENT;
  // libdaemon re-opens the system log for its own lines; without an ident
  // they, and everything logged after them, would be filed as "UNKNOWN".
  daemon_log_ident = DAEMON_IDENT;
  // Removes a PID file left by a process that no longer runs, which would
  // otherwise make creating ours fail.
  daemon_pid_file_is_running();
}

bool PidFile::Create() {
  created = daemon_pid_file_create() == 0;
  return created;
}

void PidFile::Remove() {
  if (!created) return;
  daemon_pid_file_remove();
  created = false;
}

ReturnChannel::~ReturnChannel() {
  if (!sent) daemon_retval_done();
}

void ReturnChannel::Send(int value) {
  if (sent) return;
  sent = true;
  daemon_retval_send(value);
}

StopSignalWait::StopSignalWait() {
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGQUIT);
  if (daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, 0) == 0) {
    registered = true;
    return;
  }
  wxLogSysError("Could not register signal handlers");
  blocked = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) == 0;
}

StopSignalWait::~StopSignalWait() { Done(); }

void StopSignalWait::Done() {
  if (!registered) return;
  daemon_signal_done();
  registered = false;
}

void StopSignalWait::Wait() {
  if (registered)
    WaitOnPipe();
  else if (blocked)
    WaitBlocked();
}

void StopSignalWait::WaitOnPipe() {
  const int fd = daemon_signal_fd();
  if (fd < 0 || fd >= FD_SETSIZE) {
    wxLogSysError("select() failed.");
    return;
  }
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    if (select(FD_SETSIZE, &readable, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      wxLogSysError("select() failed.");
      return;
    }
    const int sig = daemon_signal_next();
    if (sig <= 0) {
      wxLogSysError("daemon_signal_next() failed.");
      return;
    }
    if (sig == SIGINT || sig == SIGQUIT || sig == SIGTERM) {
      wxLogMessage("Received signal %i, Exiting...", sig);
      return;
    }
    wxLogWarning("Received signal %i but did nothing with it.", sig);
  }
}

void StopSignalWait::WaitBlocked() {
  for (;;) {
    const int sig = sigwaitinfo(&stopSignals, nullptr);
    if (sig > 0) {
      wxLogMessage("Received signal %i, Exiting...", sig);
      return;
    }
    if (errno != EINTR) {
      wxLogSysError("sigwaitinfo() failed.");
      return;
    }
  }
}
