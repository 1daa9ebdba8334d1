#include "app/pid_file.h"

#include <errno.h>
#include <fcntl.h>
#include <libdaemon/dpid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>

#include <cstdlib>
#include <cstring>

#include "app/daemon_control.h"

namespace {

// Rounds through a stale file that disappears or reappears meanwhile; a
// bound only against a loop that some other program keeps going.
constexpr int PID_FILE_ATTEMPTS = 100;

bool Lock(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &whole) == 0;
}

bool WritePid(int fd) {
  const std::string text = std::to_string(getpid()) + "\n";
  return pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file already at `path`: removed, true, when nobody holds it (also when it
// is gone by now); false with EEXIST when a live daemon holds it or it is no
// regular file, false with errno when it cannot be opened (a symbolic link,
// a file this user may not write).
bool RemoveStale(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close(fd);
    errno = EEXIST;
    return false;
  }
  if (!Lock(fd)) {
    char pid[32] = "";
    const ssize_t got = pread(fd, pid, sizeof pid - 1, 0);
    if (got > 0) pid[strcspn(pid, "\n")] = '\0';
    close(fd);
    wxLogError("PID file %s is held by a running daemon (PID %s), left as it is.", path, pid);
    errno = EEXIST;
    return false;
  }
  // Nobody holds it: left by an instance that is gone. Removed only while
  // the path still names the file that was found unlocked.
  struct stat named;
  if (lstat(path.c_str(), &named) == 0 && SameFile(opened, named)) unlink(path.c_str());
  close(fd);  // gives up the lock on the stale file
  return true;
}

}  // namespace

const char* DaemonPidFilePath() {
  static const std::string path = [] {
    const char* runtime = std::getenv("RUNTIME_DIRECTORY");
    if (runtime != nullptr && runtime[0] == '/') {
      std::string first(runtime, strcspn(runtime, ":"));
      while (first.size() > 1 && first.back() == '/') first.pop_back();
      return (first == "/" ? "" : first) + "/" + DAEMON_IDENT + ".pid";
    }
    const char* fallback = daemon_pid_file_proc_default();
    return std::string(fallback != nullptr ? fallback : "");
  }();
  return path.empty() ? nullptr : path.c_str();
}

bool PidFile::Create() {
  const char* where = daemon_pid_file_proc();
  if (where == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::string temporary = std::string(where) + ".XXXXXX";
  const int candidate = mkostemp(temporary.data(), O_CLOEXEC);
  if (candidate < 0) return false;
  auto fail = [&] {
    const int error = errno;
    unlink(temporary.c_str());
    close(candidate);
    errno = error;
    return false;
  };
  if (fchmod(candidate, 0644) != 0 || !Lock(candidate) || !WritePid(candidate)) return fail();
  for (int attempt = 0;; ++attempt) {
    if (link(temporary.c_str(), where) == 0) break;
    if (errno != EEXIST || attempt == PID_FILE_ATTEMPTS || !RemoveStale(where)) return fail();
  }
  unlink(temporary.c_str());
  struct stat created;
  fstat(candidate, &created);
  path = where;
  fd = candidate;
  device = created.st_dev;
  inode = created.st_ino;
  return true;
}

void PidFile::Remove() {
  if (fd < 0) return;
  struct stat named;
  if (lstat(path.c_str(), &named) == 0 && named.st_dev == device && named.st_ino == inode)
    unlink(path.c_str());
  close(fd);
  fd = -1;
}
