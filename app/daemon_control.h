// The daemon's dealings with libdaemon and the starting process, each as an
// object that owns what it set up: the PID file, the return-value channel to
// the starting process and the signal wait.
#pragma once

#include <signal.h>
#include <stddef.h>

#include <chrono>
#include <functional>
#include <string>

// The daemon identity: PID file name and system-log ident.
inline constexpr const char* DAEMON_IDENT = "duvazizivu";

// The values the daemon sends to the process that started it.
enum DaemonStartResult : int {
  DAEMON_RUNNING = 0,
  DAEMON_NO_PID_FILE = 1,
  DAEMON_NO_SIGNALS = 2,
  DAEMON_CORE_NOT_STARTED = 3,
};

// Points libdaemon's PID file (app/pid_file.h) and its own log lines at the
// daemon identity. Before the fork.
void PrepareDaemonIdentity();

// Makes a write to a closed pipe or socket fail with EPIPE instead of ending
// the process. For the whole process, before any thread exists.
void IgnoreBrokenPipes();

// What the starting process heard from its daemon.
struct DaemonReport {
  enum class Kind {
    VALUE,      // the daemon sent `value`
    ENDED,      // the channel closed without a value: the daemon is gone
    TIMED_OUT,  // nothing came in time
  };
  Kind kind = Kind::TIMED_OUT;
  int value = 0;
  // With ENDED: the crash report's line, when a fatal signal ended the
  // daemon ("fatal signal 11 in plugin FILE entry Load").
  std::string note;
};

// The return-value channel between the starting process and its daemon: a
// pipe opened before the fork. Each side closes the other's end at once, so
// the starter sees the channel close the moment the daemon dies, however
// early; both ends are close-on-exec, so no program a module runs holds it
// open. Only the first value sent counts; the starter stops reading after it.
//
// Until that value is sent, a fatal signal's report goes down the channel
// too (SendCrashNote), so that the starter can say how the daemon ended. A
// process has one daemon side: its end is process-wide, for the handler.
class ReturnChannel {
 public:
  ReturnChannel() = default;
  ~ReturnChannel();
  ReturnChannel(const ReturnChannel&) = delete;
  ReturnChannel& operator=(const ReturnChannel&) = delete;

  // Before the fork; false (errno set) when the pipe cannot be made.
  bool Open();

  // In the starting process: what came by `deadline`.
  DaemonReport Wait(std::chrono::steady_clock::time_point deadline);

  // In the daemon: drops the starter's end. WriteEnd() is the descriptor the
  // daemon keeps when it closes everything else it inherited (-1 once a
  // value has been sent).
  void BecomeDaemonSide();
  static int WriteEnd();
  // Sends `value` unless a value (or a crash note) was sent already. A
  // starter that gave up has closed its end; the write then fails with EPIPE
  // and is dropped.
  void Send(int value);

 private:
  int readEnd = -1;
  int writeEnd = -1;  // the daemon's end until BecomeDaemonSide
};

// In the daemon, from the fatal-signal handler: sends `text` as the reason
// the daemon ends, unless its start has been reported; the channel is then
// spent. Async-signal-safe.
void SendCrashNote(const char* text, size_t length);

// What the daemon does with a signal that reaches its signal pipe.
enum class SignalAction {
  STOP,        // "Received signal %i, Exiting...": the wait ends, the daemon stops
  WARN,        // "Received signal %i but did nothing with it.": the daemon runs on
  STATISTICS,  // the core's statistics are logged (StopSignalWait::OnStatistics)
};

struct HandledSignal {
  int signal;
  SignalAction action;
};

// Every signal the daemon takes on its signal pipe. A signal that gets a job
// of its own gets an action of its own here.
inline constexpr HandledSignal HANDLED_SIGNALS[] = {
    {SIGINT, SignalAction::STOP},        {SIGTERM, SignalAction::STOP},
    {SIGQUIT, SignalAction::STOP},       {SIGHUP, SignalAction::WARN},
    {SIGUSR1, SignalAction::STATISTICS}, {SIGUSR2, SignalAction::WARN},
};

// Waits for a stop signal on the main thread, logging the others; in the
// foreground also for a key press.
//
// The signal mask is left as the process started it, in every thread:
// modules' calls and the threads they create must see that mask (a module
// that signals its own threads relies on it). So a handled signal may reach
// any thread, and its handler only passes it to the main thread. Normally
// that is libdaemon's handler, which writes the number into its signal pipe
// (non-blocking, so it is safe on any thread); the main thread reads the
// pipe in Wait(), with the handled signals unblocked for itself whatever the
// starting mask, so that a stop signal always stops it. The pipe stays open
// until Done(), which first sets the handled signals to be ignored, so no
// handler ever writes into a closed pipe (a burst of stop signals during the
// stop is dropped). When the pipe cannot be set up, a handler of our own
// records the signal and forwards it to the main thread, which waits in
// ppoll() with the signals unblocked only there, so the wait still ends on a
// stop signal and never uses an invalid descriptor.
class StopSignalWait {
 public:
  // Installs the handlers; Registered() tells whether the pipe works. On the
  // main thread, which Wait() must run on too.
  StopSignalWait();
  ~StopSignalWait();
  StopSignalWait(const StopSignalWait&) = delete;
  StopSignalWait& operator=(const StopSignalWait&) = delete;
  bool Registered() const { return registered; }
  // What SIGUSR1 does: called on the main thread, inside Wait().
  void OnStatistics(std::function<void()> log) { statistics = std::move(log); }

  // Blocks until a stop signal arrives (logging "Received signal %i,
  // Exiting...") or the wait fails (logged); then returns. Every other
  // handled signal is logged as a warning, or acted on, and the wait goes
  // on. With `input` >= 0 the wait also ends when one byte, the end of
  // input or an error can be read from that descriptor (the byte is taken).
  void Wait(int input = -1);
  // Ignores the handled signals from now on and releases the signal pipe;
  // done on destruction at the latest.
  void Done();

 private:
  void WaitOnPipe(int input);
  void WaitWithoutPipe(int input);
  // Logs sig according to its action; true when it stops the daemon.
  bool Handle(int sig);

  bool installed = false;   // handlers (libdaemon's or ours) are in place
  bool registered = false;  // libdaemon's signal pipe works
  sigset_t handledSignals;
  sigset_t startingMask;  // the main thread's mask, kept for module calls
  std::function<void()> statistics;
};
