#include "app/daemon_control.h"

#include <errno.h>
#include <fcntl.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wx/log.h>

#include <atomic>
#include <cstdint>

#include "app/pid_file.h"
#include "support/thread.h"

namespace {

// The daemon's end of the return channel until a value or a crash note has
// gone down it; process-wide, for the fatal-signal handler.
std::atomic<int> daemonEnd{-1};

// A crash note is this marker in the place of a value, then the note's
// length and its text, all in one write.
constexpr int CRASH_NOTE = -2;
constexpr size_t CRASH_NOTE_MAX = 512;

// Pending signals taken without the pipe, one bit per signal number, and
// the thread that waits for them.
std::atomic<uint64_t> pendingSignals{0};
std::atomic<pid_t> waitingThread{0};

pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The handler without the pipe: records the signal, and hands it on to the
// waiting thread when another thread took it (that thread has the signals
// blocked outside its wait, so the signal waits there until then).
void TakeWithoutPipe(int sig) {
  const int savedErrno = errno;
  pendingSignals.fetch_or(uint64_t{1} << sig);
  const pid_t waiting = waitingThread.load();
  if (waiting != 0 && ThisThreadId() != waiting) syscall(SYS_tgkill, getpid(), waiting, sig);
  errno = savedErrno;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reads exactly `size` bytes by `deadline`; false at the end of the channel
// or the deadline.
bool ReadFully(int fd, void* buffer, size_t size, std::chrono::steady_clock::time_point deadline) {
  size_t filled = 0;
  while (filled < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry = {fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = read(fd, static_cast<char*>(buffer) + filled, size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<size_t>(got);
  }
  return true;
}

// Input on the foreground's descriptor ends the wait: a byte (taken), the end
// of input or an error. False only when there was nothing to take after all.
bool InputEnds(int fd) {
  char key;
  const ssize_t got = read(fd, &key, 1);
  return !(got < 0 && (errno == EINTR || errno == EAGAIN));
}

}  // namespace

void PrepareDaemonIdentity() {
  daemon_pid_file_ident = DAEMON_IDENT;
  daemon_pid_file_proc = DaemonPidFilePath;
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

DaemonReport ReturnChannel::Wait(std::chrono::steady_clock::time_point deadline) {
  // Without this the starter itself would keep the channel open, and a
  // daemon that died before reporting would only show as a timeout.
  CloseFd(writeEnd);
  DaemonReport report;
  if (readEnd < 0) return report;
  int value = 0;
  if (!ReadFully(readEnd, &value, sizeof value, deadline)) {
    if (std::chrono::steady_clock::now() < deadline) report.kind = DaemonReport::Kind::ENDED;
    return report;
  }
  if (value != CRASH_NOTE) {
    report.kind = DaemonReport::Kind::VALUE;
    report.value = value;
    return report;
  }
  report.kind = DaemonReport::Kind::ENDED;
  uint32_t length = 0;
  char text[CRASH_NOTE_MAX];
  if (ReadFully(readEnd, &length, sizeof length, deadline) && length <= sizeof text &&
      ReadFully(readEnd, text, length, deadline))
    report.note.assign(text, length);
  return report;
}

void ReturnChannel::BecomeDaemonSide() {
  CloseFd(readEnd);
  daemonEnd.store(writeEnd);
  writeEnd = -1;
}

int ReturnChannel::WriteEnd() { return daemonEnd.load(); }

void ReturnChannel::Send(int value) {
  int fd = daemonEnd.exchange(-1);
  if (fd < 0) return;
  // One write of four bytes into a pipe is atomic.
  while (write(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
  CloseFd(fd);
}

void SendCrashNote(const char* text, size_t length) {
  const int fd = daemonEnd.exchange(-1);
  if (fd < 0) return;
  // One write, below the pipe's atomic size: the starter reads it whole. The
  // descriptor stays open; the process is about to end.
  char message[sizeof(int) + sizeof(uint32_t) + CRASH_NOTE_MAX];
  const int marker = CRASH_NOTE;
  const uint32_t size = static_cast<uint32_t>(length < CRASH_NOTE_MAX ? length : CRASH_NOTE_MAX);
  memcpy(message, &marker, sizeof marker);
  memcpy(message + sizeof marker, &size, sizeof size);
  memcpy(message + sizeof marker + sizeof size, text, size);
  (void)!write(fd, message, sizeof marker + sizeof size + size);
}

StopSignalWait::StopSignalWait() {
  sigemptyset(&handledSignals);
  for (const HandledSignal& entry : HANDLED_SIGNALS) sigaddset(&handledSignals, entry.signal);
  pthread_sigmask(SIG_BLOCK, nullptr, &startingMask);
  registered = daemon_signal_init(0) == 0;
  for (const HandledSignal& entry : HANDLED_SIGNALS) {
    if (registered && daemon_signal_install(entry.signal) != 0) {
      daemon_signal_done();
      registered = false;
    }
  }
  if (!registered) {
    wxLogSysError("Could not register signal handlers");
    waitingThread.store(ThisThreadId());
    struct sigaction take {};
    take.sa_handler = TakeWithoutPipe;
    sigemptyset(&take.sa_mask);
    take.sa_flags = SA_RESTART;
    for (const HandledSignal& entry : HANDLED_SIGNALS) sigaction(entry.signal, &take, nullptr);
  }
  installed = true;
  // libdaemon unblocks each signal it installs on this thread: the mask goes
  // back to what the process started with, for the modules this thread calls
  // (under ThreadSanitizer, the core threads' mask: WaitOnPipe says why).
  pthread_sigmask(SIG_SETMASK, &ThreadSignalMask(), nullptr);
}

StopSignalWait::~StopSignalWait() { Done(); }

void StopSignalWait::Done() {
  if (!installed) return;
  // A handler that ran after the pipe was closed would write into whatever
  // descriptor took its number.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const HandledSignal& entry : HANDLED_SIGNALS) sigaction(entry.signal, &ignore, nullptr);
  if (registered) daemon_signal_done();
  registered = false;
  installed = false;
  waitingThread.store(0);
}

void StopSignalWait::Wait(int input) {
  // A descriptor that is not open has ended already, as a read of it would.
  if (input >= 0 && fcntl(input, F_GETFD) < 0) return;
  if (registered)
    WaitOnPipe(input);
  else if (installed)
    WaitWithoutPipe(input);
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

enum Readable { SIGNAL_PIPE = 1, INPUT = 2 };

// Waits until the signal pipe, or the input when there is one, is readable;
// which of them (a Readable mask), or -1 with errno.
int WaitReadable(int pipe, int input) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a signal's handler only when the thread passes
  // through one of its interceptors, and it does not intercept select: the
  // handler that writes to the pipe would never run. poll is intercepted;
  // it wakes every 100 ms (0) for the signals WaitOnPipe takes itself.
  pollfd entries[2] = {{pipe, POLLIN, 0}, {input, POLLIN, 0}};
  const int ready = poll(entries, input >= 0 ? 2 : 1, 100);
  if (ready < 0) return -1;
  return (entries[0].revents != 0 ? SIGNAL_PIPE : 0) |
         (input >= 0 && entries[1].revents != 0 ? INPUT : 0);
#else
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(pipe, &readable);
  if (input >= 0) FD_SET(input, &readable);
  if (select(FD_SETSIZE, &readable, nullptr, nullptr, nullptr) < 0) return -1;
  return (FD_ISSET(pipe, &readable) ? SIGNAL_PIPE : 0) |
         (input >= 0 && FD_ISSET(input, &readable) ? INPUT : 0);
#endif
}

}  // namespace

void StopSignalWait::WaitOnPipe(int input) {
  const int fd = daemon_signal_fd();
  if (fd < 0 || fd >= FD_SETSIZE || input >= FD_SETSIZE) {
    wxLogSysError("select() failed.");
    return;
  }
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a handler only when the thread that took the signal
  // enters one of its interceptors again, which a thread may never do: a stop
  // signal was lost about once in a hundred runs. There every thread keeps
  // the handled signals blocked, and this one takes them with sigtimedwait
  // between its waits, the pipe unused.
  const timespec now{0, 0};
#else
  // Whatever the starting mask, this thread takes the handled signals while
  // it waits.
  pthread_sigmask(SIG_UNBLOCK, &handledSignals, nullptr);
#endif
  for (;;) {
#if defined(__SANITIZE_THREAD__)
    const int taken = sigtimedwait(&handledSignals, nullptr, &now);
    if (taken > 0) {
      if (Handle(taken)) break;
      continue;
    }
#endif
    const int ready = WaitReadable(fd, input);
    if (ready < 0) {
      if (errno == EINTR) continue;
      wxLogSysError("select() failed.");
      break;
    }
    if ((ready & INPUT) != 0 && InputEnds(input)) break;
    if ((ready & SIGNAL_PIPE) == 0) continue;
    const int sig = daemon_signal_next();
    if (sig <= 0) {
      wxLogSysError("daemon_signal_next() failed.");
      break;
    }
    if (Handle(sig)) break;
  }
  pthread_sigmask(SIG_SETMASK, &ThreadSignalMask(), nullptr);
}

void StopSignalWait::WaitWithoutPipe(int input) {
  // Blocked on this thread outside ppoll(): a signal taken by another thread
  // and forwarded here waits for the next ppoll(), which unblocks them.
  sigset_t blocked = startingMask;
  sigset_t waiting = startingMask;
  for (const HandledSignal& entry : HANDLED_SIGNALS) {
    sigaddset(&blocked, entry.signal);
    sigdelset(&waiting, entry.signal);
  }
  pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
  for (bool stop = false; !stop;) {
    const uint64_t taken = pendingSignals.exchange(0);
    for (const HandledSignal& entry : HANDLED_SIGNALS) {
      if (!stop && (taken & (uint64_t{1} << entry.signal)) != 0) stop = Handle(entry.signal);
    }
    if (stop) break;
    pollfd entry = {input, POLLIN, 0};
    const int ready = ppoll(&entry, input >= 0 ? 1 : 0, nullptr, &waiting);
    if (ready < 0 && errno != EINTR) {
      wxLogSysError("ppoll() failed.");
      break;
    }
    if (ready > 0 && InputEnds(input)) break;
  }
  pthread_sigmask(SIG_SETMASK, &startingMask, nullptr);
}
