// The single-instance guard: an exclusive flock() on a lock file.
//
// The lock belongs to the open file description, so a daemon forked off
// after the guard was taken holds it through its inherited descriptor for
// as long as it lives, after the starting process has gone. Liveness is
// decided by the lock alone: a lock file left by a killed instance is taken
// over whatever it contains. The file holds the owner's PID for operators
// only. It is never opened through a symbolic link, and anything but a
// regular file in its place refuses the start (IsHeld() is false).
#pragma once

#include <wx/string.h>

class InstanceGuard {
 public:
  // Takes the lock on the file `name` in `directory`, or in the user's home
  // directory when `directory` is empty.
  explicit InstanceGuard(const wxString& name, const wxString& directory = wxString());
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // True when another live process holds the lock.
  bool IsAnotherRunning() const { return anotherRunning; }

  // True while this process holds the lock (false when the lock file could
  // not be opened or locked, or after HandOver).
  bool IsHeld() const { return fd >= 0; }
  const wxString& Path() const { return path; }

  // The descriptor that carries the lock (-1 when none); a daemon keeps it
  // open while it closes everything else it inherited.
  int Descriptor() const { return fd; }

  // In the process that forked the daemon: the daemon now owns the lock and
  // the file; this process only drops its descriptor.
  void HandOver();

  // In the daemon: records its own PID in the lock file.
  void RecordOwner();

 private:
  void Acquire();

  wxString path;
  int fd = -1;                  // holds the lock while >= 0
  bool anotherRunning = false;  // the lock is held by another process
  bool removeOnRelease = true;  // false once handed over to a daemon
};
