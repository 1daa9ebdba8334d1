// Running the real qvServer binary from tests: a private installation of it,
// child processes with captured output, the daemons it leaves behind, and a
// private system log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qvtest {

// A copy of the binary in <root>/bin with an empty plugins/ beside it, and a
// private home directory <root>/home for the instance lock file. Everything
// is readable by every user, so an unprivileged user can run it.
class ServerInstall {
 public:
  ServerInstall();
  const std::string& root() const { return dir.path(); }
  std::string bin() const { return dir / "bin"; }
  std::string binary() const { return dir / "bin/qvServer"; }
  std::string home() const { return dir / "home"; }
  std::string lockFile() const { return home() + "/qvServer"; }
  // Hands the home directory to `uid`, for runs as that user.
  void GiveHomeTo(uid_t uid) const;

 private:
  TempDir dir;
};

struct SpawnOptions {
  std::string executable;              // the file to execute
  std::vector<std::string> argv;       // argv[0] included
  std::string cwd;                     // empty: the test's own
  std::string home;                    // HOME
  std::string path = "/usr/bin:/bin";  // PATH
  bool stdinPipe = false;              // false: standard input is empty
  int extraFd = -1;                    // passed on as descriptor 3
  std::optional<uid_t> user;           // run as this user (and its group)
  std::vector<std::string> env;        // more NAME=value entries
  std::vector<int> blockedSignals;     // the signal mask it starts with (otherwise none)
  bool stdinTerminal = false;          // standard input is a pseudo-terminal (see terminal())
};

// A child process with its standard output and error captured.
class Process {
 public:
  explicit Process(const SpawnOptions& options);
  ~Process();  // kills and reaps the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return process; }
  // Waits until standard output (error) contains `text`.
  bool WaitForStdout(const std::string& text,
                     std::chrono::milliseconds bound = std::chrono::seconds(20));
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Writes to / closes the child's standard input (stdinPipe, or the
  // terminal's input with stdinTerminal).
  void WriteStdin(const std::string& text);
  void CloseStdin();
  // With stdinTerminal: the terminal's own side (the child's standard input),
  // kept open here so that its mode can be read (tcgetattr) after the child
  // ends; -1 otherwise.
  int terminal() const { return terminalFd; }
  // Waits for the end of the process; its exit status, or -1 when it did not
  // end within the bound or was killed by a signal.
  int Wait(std::chrono::milliseconds bound = std::chrono::seconds(20));
  // After Wait: the signal that ended the process, 0 when it exited.
  int termSignal() const { return endSignal; }
  const std::string& out() {
    Drain(0);
    return stdoutText;
  }
  const std::string& err() {
    Drain(0);
    return stderrText;
  }

 private:
  void Drain(int timeoutMs);

  bool WaitForOutput(const std::string& text, const std::string& output,
                     std::chrono::milliseconds bound);

  pid_t process = -1;
  int stdinFd = -1, stdout = -1, stderr = -1;
  int terminalFd = -1;  // the pseudo-terminal's own side (stdinTerminal)
  std::string stdoutText, stderrText;
  std::optional<int> status;
  int endSignal = 0;
};

// The live processes whose executable is `binary` (zombies excluded).
std::vector<pid_t> RunningInstances(const std::string& binary);

// Waits for a child or adopted daemon to end; its exit status, or -1 when
// it did not end within the bound or ended by a signal.
int WaitForExit(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(20));

// Ends `pid` with SIGKILL and reaps it (when it is ours to reap).
void KillAndReap(pid_t pid);

// One entry received on the private system log.
struct SyslogEntry {
  int facility = -1;
  int severity = -1;
  std::string ident;
  pid_t pid = 0;
  std::string message;
};

// Makes this test process a private little system, once per process: its
// own mount namespace with a tmpfs on /run (where libdaemon puts the PID
// file) and a /dev whose "log" is a datagram socket read by the tests. The
// process also becomes a child subreaper, so daemons forked off by the
// binary are reparented to it and can be reaped. No mount made here reaches
// the machine's own namespace: every mount is made private first (where "/"
// is not a mount point, as in a chroot into a plain directory, the process
// moves its root onto a private copy of itself).
//
// False when the process may not do this (not root) or a step failed;
// PrivateSystemFailure() then names the step. With CI=true the calling test
// also gets a failure, so that a skip after it does not pass unnoticed.
bool EnterPrivateSystem();
// The step that kept EnterPrivateSystem from succeeding, with the system's
// error text; a skip message.
std::string PrivateSystemFailure();

// What reached /dev/log since the last Clear.
class Syslog {
 public:
  static std::vector<SyslogEntry> Entries();
  static void Clear();
  // Waits until an entry whose message starts with `prefix` has arrived from
  // `pid` (any pid when 0); returns it.
  static std::optional<SyslogEntry> WaitFor(
      const std::string& prefix, pid_t pid = 0,
      std::chrono::milliseconds bound = std::chrono::seconds(20));
};

}  // namespace qvtest
