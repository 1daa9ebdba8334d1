/*
 * Opens a file or directory under a root so that the result cannot lie outside it. OpenBeneath
 * checks the text of the path, opens it with openat2 or else component by component, then checks
 * the type and real path of what was opened. Failures return -1 with errno set, and descriptors
 * opened on the way are closed.
 */
#include "modules/web/safe_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace web {

namespace {

int OpenAt2(int dir, const char* path, uint64_t flags) {
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how));
}

// One component at a time, none of them a link.
int OpenByComponents(int rootFd, const std::string& relative, int lastFlags) {
  // Works on a duplicate, so the loop can close each parent while the caller keeps rootFd.
  int dir = dup(rootFd);
  if (dir < 0) return -1;
  std::stringstream words(relative);
  std::string word;
  std::string rest = relative;
  while (std::getline(words, word, '/')) {
    // For "a/b", peek sees 'b' after the first word and EOF after the second, so only "b" gets
    // lastFlags.
    const bool last = words.peek() == EOF;
    const int flags = O_CLOEXEC | O_NOFOLLOW | (last ? lastFlags : O_RDONLY | O_DIRECTORY);
    const int next = openat(dir, word.c_str(), flags);
    const int saved = errno;
    close(dir);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    dir = next;
  }
  return dir;
}

bool RealPath(const std::string& path, std::string* out) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return false;
  *out = buffer;
  return true;
}

}  // namespace

bool IsCleanRelativePath(const std::string& relative) {
  if (relative.empty() || relative.size() > 1024 || relative.front() == '/') return false;
  std::stringstream words(relative);
  std::string word;
  size_t count = 0;
  while (std::getline(words, word, '/')) {
    ++count;
    if (word.empty() || word == "." || word == "..") return false;
    for (unsigned char c : word)
      if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  // getline yields no empty word after a final slash, so "cam/" needs this separate test.
  return count > 0 && relative.back() != '/';
}

int OpenBeneath(const std::string& root, const std::string& relative, bool directory) {
  if (root.empty() || !IsCleanRelativePath(relative)) {
    errno = EINVAL;
    return -1;
  }
  const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return -1;
  const int lastFlags = O_RDONLY | (directory ? O_DIRECTORY : 0);
  int fd = OpenAt2(rootFd, relative.c_str(), O_CLOEXEC | O_NOFOLLOW | lastFlags);
  // ENOSYS means the kernel lacks openat2; a system call filter may answer EPERM. Other errors are
  // final.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM))
    fd = OpenByComponents(rootFd, relative, lastFlags);
  int saved = errno;
  close(rootFd);
  if (fd < 0) {
    errno = saved;
    return -1;
  }
  struct stat st;
  std::string realRoot, realFile;
  bool ok = fstat(fd, &st) == 0 && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  saved = ok ? 0 : ENOENT;
  if (ok) {
    // The separator test matters: with root "/srv/rec", "/srv/rec2/a" shares the prefix but has
    // '2' at index 8.
    ok = RealPath(root, &realRoot) && RealPath("/proc/self/fd/" + std::to_string(fd), &realFile) &&
         (realRoot == "/" || (realFile.size() > realRoot.size() + 1 &&
                              realFile.compare(0, realRoot.size(), realRoot) == 0 &&
                              realFile[realRoot.size()] == '/'));
    if (!ok) saved = EXDEV;
  }
  if (!ok) {
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace web
