#include "app/instance_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <string>

InstanceGuard::InstanceGuard(const wxString& name, const wxString& directory) {
  wxString dir = directory.empty() ? wxGetHomeDir() : directory;
  path = wxFileName(dir, name).GetFullPath();
  Acquire();
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

InstanceGuard::~InstanceGuard() {
  if (fd < 0) return;
  // Unlinking while the lock is still held is race-free: a process that
  // opened the old file before the unlink notices after locking that the
  // path no longer names what it locked, and starts over. Only the file
  // this guard locked is removed.
  struct stat locked, named;
  if (removeOnRelease && fstat(fd, &locked) == 0 && lstat(path.fn_str(), &named) == 0 &&
      SameFile(locked, named))
    unlink(path.fn_str());
  close(fd);
}

void InstanceGuard::Acquire() {
  for (;;) {
    // Never through a symbolic link: the file's contents are replaced by
    // the owner's PID, and a link could name any file the user may write.
    // Non-blocking, so that a FIFO in its place cannot hold the start.
    int candidate =
        open(path.fn_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (candidate < 0) {
      // Without a lock file there is nothing to decide by: reported here,
      // and the application refuses to start (IsHeld() is false).
      struct stat named;
      if (errno == ELOOP && lstat(path.fn_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
        wxLogError("Lock file %s is a symbolic link, not following it.", path);
      } else {
        wxLogSysError("Failed to access lock file.");
      }
      return;
    }
    struct stat opened;
    if (fstat(candidate, &opened) == 0 && !S_ISREG(opened.st_mode)) {
      close(candidate);
      wxLogError("Lock file %s is not a regular file.", path);
      return;
    }
    if (flock(candidate, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(candidate);
      anotherRunning = error == EWOULDBLOCK;
      if (!anotherRunning) {
        errno = error;  // for the system error text
        wxLogSysError("Failed to access lock file.");
      }
      return;
    }
    struct stat locked, named;
    if (fstat(candidate, &locked) == 0 && lstat(path.fn_str(), &named) == 0 &&
        SameFile(locked, named)) {
      fd = candidate;
      RecordOwner();
      return;
    }
    close(candidate);  // the file was removed by its last owner meanwhile
  }
}

void InstanceGuard::HandOver() {
  if (fd < 0) return;
  // close(), never flock(LOCK_UN): the daemon shares this lock.
  close(fd);
  fd = -1;
  removeOnRelease = false;
}

void InstanceGuard::RecordOwner() {
  if (fd < 0) return;
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid.data(), pid.size(), 0);
}
