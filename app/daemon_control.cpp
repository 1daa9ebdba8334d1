#include "app/daemon_control.h"

#include <errno.h>
#include <fcntl.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>
#include <wx/log.h>

void PrepareDaemonIdentity() {
  daemon_pid_file_ident = DAEMON_IDENT;
  // libdaemon re-opens the system log for its own lines; without an ident
  // they, and everything logged after them, would be filed as "UNKNOWN".
  daemon_log_ident = DAEMON_IDENT;
}

void IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool PidFile::Create() {
  // Only the holder of the instance lock gets here: a file in the way was
  // left by a killed instance, even when its PID now names a live process
  // (a zombie not yet reaped, or an unrelated process that reused it).
  if (const char* path = daemon_pid_file_proc(); path != nullptr) unlink(path);
  created = daemon_pid_file_create() == 0;
  return created;
}

void PidFile::Remove() {
  if (!created) return;
  daemon_pid_file_remove();
  created = false;
}

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ReturnChannel::~ReturnChannel() {
  CloseFd(readEnd);
  CloseFd(writeEnd);
}

bool ReturnChannel::Open() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = fds[0];
  writeEnd = fds[1];
  return true;
}

int ReturnChannel::Wait(int seconds) {
  // Without this the starter itself would keep the channel open, and a
  // daemon that died before reporting would only show as a timeout.
  CloseFd(writeEnd);
  if (readEnd < 0) return -1;
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + seconds * 1000LL;
  int value = 0;
  size_t filled = 0;
  while (filled < sizeof value) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
    if (left <= 0) return -1;
    pollfd entry = {readEnd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    const ssize_t got = read(readEnd, reinterpret_cast<char*>(&value) + filled,
                             sizeof value - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;  // closed without a value: the daemon is gone
    filled += static_cast<size_t>(got);
  }
  return value;
}

void ReturnChannel::BecomeDaemonSide() { CloseFd(readEnd); }

void ReturnChannel::Send(int value) {
  if (sent || writeEnd < 0) return;
  sent = true;
  // One write of four bytes into a pipe is atomic.
  while (write(writeEnd, &value, sizeof value) < 0 && errno == EINTR) {
  }
  CloseFd(writeEnd);
}

StopSignalWait::StopSignalWait() {
  sigemptyset(&handledSignals);
  for (const HandledSignal& entry : HANDLED_SIGNALS) sigaddset(&handledSignals, entry.signal);
  registered = daemon_signal_init(0) == 0;
  for (const HandledSignal& entry : HANDLED_SIGNALS) {
    if (registered && daemon_signal_install(entry.signal) != 0) {
      daemon_signal_done();
      registered = false;
    }
  }
  if (!registered) wxLogSysError("Could not register signal handlers");
  // Blocked here, before the core starts any thread, so that every core
  // thread inherits the mask and a handled signal is only ever taken by the
  // main thread while it waits (a signal that arrives before is held
  // pending until then).
  blocked = pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr) == 0;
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

bool StopSignalWait::Handle(int sig) {
  for (const HandledSignal& entry : HANDLED_SIGNALS) {
    if (entry.signal != sig) continue;
    switch (entry.action) {
      case SignalAction::STOP:
        wxLogMessage("Received signal %i, Exiting...", sig);
        return true;
      case SignalAction::STATISTICS:
        if (statistics) {
          statistics();
          return false;
        }
        break;
      case SignalAction::WARN:
        break;
    }
    break;
  }
  wxLogWarning("Received signal %i but did nothing with it.", sig);
  return false;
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
  const int fd = daemon_signal_fd();
  if (fd < 0 || fd >= FD_SETSIZE) {
    wxLogSysError("select() failed.");
    return;
  }
  if (blocked) pthread_sigmask(SIG_UNBLOCK, &handledSignals, nullptr);
  for (;;) {
    if (WaitReadable(fd) < 0) {
      if (errno == EINTR) continue;
      wxLogSysError("select() failed.");
      break;
    }
    const int sig = daemon_signal_next();
    if (sig <= 0) {
      wxLogSysError("daemon_signal_next() failed.");
      break;
    }
    if (Handle(sig)) break;
  }
  // Blocked again until the process ends: a handler that ran during the
  // stop would write into the pipe that Done() closes.
  if (blocked) pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr);
}

void StopSignalWait::WaitBlocked() {
  for (;;) {
    const int sig = sigwaitinfo(&handledSignals, nullptr);
    if (sig > 0) {
      if (Handle(sig)) return;
      continue;
    }
    if (errno != EINTR) {
      wxLogSysError("sigwaitinfo() failed.");
      return;
    }
  }
}
