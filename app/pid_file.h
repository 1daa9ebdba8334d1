// The daemon's PID file, held by the daemon for its whole life.
//
// Where: $RUNTIME_DIRECTORY/duvazizivu.pid when the service manager names an
// absolute runtime directory for the service in RUNTIME_DIRECTORY (of a
// colon-separated list, the first), otherwise libdaemon's default for the
// daemon identity (/run/duvazizivu.pid).
//
// Whether a PID file already there is stale is decided by the file itself:
// the daemon holds a write lock (fcntl) on it for as long as it runs. The
// instance lock cannot decide this: it is per home directory, the PID file
// per machine. A file that nobody holds was left by an instance that is gone,
// whatever process its PID names now (a killed daemon's zombie, an unrelated
// process that reused the PID), and is replaced; a file that a live daemon
// holds is left alone, and so is anything that is not a regular file (a
// symbolic link is never followed).
//
// The new file is written and locked under a temporary name and then linked
// to the PID file's name, which fails when a file is there: no start ever
// sees it unlocked or half written, and two starts racing for a stale file
// cannot both win. The lock is a process's record lock rather than flock(),
// so a child that a module forks does not hold it on; the price is that
// closing any descriptor of the file in the daemon would drop it, and nothing
// but this class opens it.
#pragma once

#include <sys/types.h>

#include <string>

// The PID file's path as above, worked out from the environment once;
// libdaemon's PID-file procedure points here (PrepareDaemonIdentity).
const char* DaemonPidFilePath();

class PidFile {
 public:
  PidFile() = default;
  ~PidFile() { Remove(); }
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // Creates the file with this process's PID and takes its lock. False, with
  // errno set, when that fails; EEXIST when a live daemon holds the file
  // there (logged with its name) or it is not a regular file.
  bool Create();
  // Removes the file, at the latest on destruction, while it is still
  // locked, and only if the path still names the file this object created.
  void Remove();

 private:
  std::string path;
  int fd = -1;  // holds the lock while >= 0
  dev_t device = 0;
  ino_t inode = 0;
};
