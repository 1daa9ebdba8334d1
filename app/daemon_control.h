// The daemon's dealings with libdaemon and the starting process, each as an
// object that owns what it set up: the PID file, the return-value channel to
// the starting process and the signal wait.
#pragma once

#include <functional>

#include <signal.h>

// The daemon identity: PID file name and system-log ident.
inline constexpr const char* DAEMON_IDENT = "duvazizivu";

// The values the daemon sends to the process that started it.
enum DaemonStartResult : int {
  DAEMON_RUNNING = 0,
  DAEMON_NO_PID_FILE = 1,
  DAEMON_NO_SIGNALS = 2,
  DAEMON_CORE_NOT_STARTED = 3,
};

// Points libdaemon's PID file and its own log lines at the daemon identity.
// Before the fork.
void PrepareDaemonIdentity();

// Makes a write to a closed pipe or socket fail with EPIPE instead of ending
// the process. For the whole process, before any thread exists.
void IgnoreBrokenPipes();

// The PID file. Create() is called only by a daemon that holds the
// single-instance lock, so a file already there was left by an instance
// that is gone, whatever process its PID names now: it is replaced. Removes,
// at Remove() or at the latest on destruction, only a file that this process
// created.
class PidFile {
 public:
  PidFile() = default;
  ~PidFile() { Remove(); }
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;
  bool Create();
  void Remove();

 private:
  bool created = false;
};

// The return-value channel between the starting process and its daemon: a
// pipe opened before the fork. Each side closes the other's end at once, so
// the starter sees the channel close the moment the daemon dies, however
// early; both ends are close-on-exec, so no program a module runs holds it
// open. Only the first value sent counts; the starter stops reading after it.
class ReturnChannel {
 public:
  ReturnChannel() = default;
  ~ReturnChannel();
  ReturnChannel(const ReturnChannel&) = delete;
  ReturnChannel& operator=(const ReturnChannel&) = delete;

  // Before the fork; false (errno set) when the pipe cannot be made.
  bool Open();

  // In the starting process: the daemon's value, or -1 when the channel
  // closed without one or nothing came within `seconds`.
  int Wait(int seconds);

  // In the daemon: drops the starter's end. WriteEnd() is the descriptor the
  // daemon keeps when it closes everything else it inherited.
  void BecomeDaemonSide();
  int WriteEnd() const { return writeEnd; }
  // Sends `value` unless a value was sent already. A starter that gave up
  // has closed its end; the write then fails with EPIPE and is dropped.
  void Send(int value);

 private:
  int readEnd = -1;
  int writeEnd = -1;
  bool sent = false;
};

// What the daemon does with a signal that reaches its signal pipe.
enum class SignalAction {
  STOP,  // "Received signal %i, Exiting...": the wait ends, the daemon stops
  WARN,  // "Received signal %i but did nothing with it.": the daemon runs on
  STATISTICS,  // the core's statistics are logged (StopSignalWait::OnStatistics)
};

struct HandledSignal {
  int signal;
  SignalAction action;
};

// Every signal the daemon takes on its signal pipe. A signal that gets a job
// of its own gets an action of its own here.
inline constexpr HandledSignal HANDLED_SIGNALS[] = {
    {SIGINT, SignalAction::STOP},  {SIGTERM, SignalAction::STOP}, {SIGQUIT, SignalAction::STOP},
    {SIGHUP, SignalAction::WARN},  {SIGUSR1, SignalAction::STATISTICS},
    {SIGUSR2, SignalAction::WARN},
};

// Waits for a stop signal on the main thread, logging the others.
//
// The handled signals are blocked from construction (before any thread
// exists, so every thread created later inherits the mask) until the process
// ends: only the main thread takes them, and only during Wait(). Normally
// through libdaemon's signal pipe, whose handlers only write the number into
// the pipe; the main thread unblocks the signals for that wait and blocks
// them again before it returns, so no handler runs after the wait (a burst
// of stop signals during the stop stays pending and is never written into a
// pipe that Done() has closed). When the pipe cannot be set up, the signals
// stay blocked and are taken with sigwaitinfo(), so the wait still ends on a
// stop signal and never uses an invalid descriptor.
class StopSignalWait {
 public:
  // Registers the signals; Registered() tells whether the pipe works.
  StopSignalWait();
  ~StopSignalWait();
  StopSignalWait(const StopSignalWait&) = delete;
  StopSignalWait& operator=(const StopSignalWait&) = delete;
  bool Registered() const { return registered; }
  // What SIGUSR1 does: called on the main thread, inside Wait().
  void OnStatistics(std::function<void()> log) { statistics = std::move(log); }

  // Blocks until a stop signal arrives (logging "Received signal %i,
  // Exiting...") or the wait fails (logged); then returns. Every other
  // handled signal is logged as a warning and the wait goes on.
  void Wait();
  // Releases the signal pipe; done on destruction at the latest. The signals
  // stay blocked.
  void Done();

 private:
  void WaitOnPipe();
  void WaitBlocked();
  // Logs sig according to its action; true when it stops the daemon.
  bool Handle(int sig);

  bool registered = false;
  bool blocked = false;
  sigset_t handledSignals;
  std::function<void()> statistics;
};
