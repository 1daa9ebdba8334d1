#include "app/daemon_control.h"

#include <errno.h>
#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>
#include <poll.h>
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
  registered = daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, 0) == 0;
  if (!registered) wxLogSysError("Could not register signal handlers");
  // Blocked here, before the core starts any thread, so that every core
  // thread inherits the mask and a stop signal is only ever taken by the
  // main thread while it waits (a signal that arrives before is held
  // pending until then).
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

namespace {

// Waits until fd is readable: select over a set that holds only fd.
int WaitReadable(int fd) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a signal's handler only when the thread passes
  // through one of its interceptors, and it does not intercept select: the
  // handler that writes to the pipe would never run. poll is intercepted.
  pollfd entry = {fd, POLLIN, 0};
  return poll(&entry, 1, -1);
#else
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  return select(FD_SETSIZE, &readable, nullptr, nullptr, nullptr);
#endif
}

}  // namespace

void StopSignalWait::WaitOnPipe() {
  if (blocked) pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  const int fd = daemon_signal_fd();
  if (fd < 0 || fd >= FD_SETSIZE) {
    wxLogSysError("select() failed.");
    return;
  }
  for (;;) {
    if (WaitReadable(fd) < 0) {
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
