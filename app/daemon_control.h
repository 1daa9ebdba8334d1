// The daemon's dealings with libdaemon, each as an object that owns what it
// set up: the PID file, the return-value channel to the starting process
// and the stop-signal wait.
#pragma once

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

// Points libdaemon's PID file and its own log lines at the daemon identity,
// and clears a PID file whose process is gone. Before the fork.
void PrepareDaemonIdentity();

// The PID file. Removes, at Remove() or at the latest on destruction, only
// a file that this process created: a PID file that belongs to another
// process is never touched.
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

// The daemon's end of the return-value channel. Only the first value
// reaches the starting process, which stops reading after it; later values
// are dropped here (libdaemon allows one send per channel).
class ReturnChannel {
 public:
  ReturnChannel() = default;
  ~ReturnChannel();
  ReturnChannel(const ReturnChannel&) = delete;
  ReturnChannel& operator=(const ReturnChannel&) = delete;
  void Send(int value);

 private:
  bool sent = false;
};

// Waits for SIGINT, SIGTERM or SIGQUIT on the main thread.
//
// The three signals are blocked from construction (before any thread
// exists, so every thread created later inherits the mask): only the main
// thread takes them, and only while it waits. Normally through libdaemon's
// signal pipe, whose handlers only write the number into the pipe; the main
// thread unblocks the signals for that wait. When the pipe cannot be set up,
// they stay blocked and are taken with sigwaitinfo(), so the wait still ends
// on a stop signal and never uses an invalid descriptor.
class StopSignalWait {
 public:
  // Registers the three signals; Registered() tells whether the pipe works.
  StopSignalWait();
  ~StopSignalWait();
  StopSignalWait(const StopSignalWait&) = delete;
  StopSignalWait& operator=(const StopSignalWait&) = delete;
  bool Registered() const { return registered; }

  // Blocks until a stop signal arrives (logging "Received signal %i,
  // Exiting...") or the wait fails (logged); then returns.
  void Wait();
  // Releases the signal pipe; done on destruction at the latest.
  void Done();

 private:
  void WaitOnPipe();
  void WaitBlocked();

  bool registered = false;
  bool blocked = false;
  sigset_t stopSignals;
};
