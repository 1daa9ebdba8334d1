#include "housekeeping/settings_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace {

// Owns a file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Owns a stdio stream; closing reports whether buffered data reached the file.
class UniqueFile {
 public:
  explicit UniqueFile(FILE* file) : file_(file) {}
  ~UniqueFile() {
    if (file_ != nullptr) fclose(file_);
  }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  FILE* get() const { return file_; }
  bool Close() {
    FILE* file = file_;
    file_ = nullptr;
    return fclose(file) == 0;
  }

 private:
  FILE* file_;
};

// Removes the temporary file from its directory unless the rename has
// consumed it.
class TemporaryName {
 public:
  TemporaryName(int directory, std::string name) : directory_(directory), name_(std::move(name)) {}
  ~TemporaryName() {
    if (!name_.empty()) unlinkat(directory_, name_.c_str(), 0);
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  const std::string& name() const { return name_; }
  void Release() { name_.clear(); }

 private:
  int directory_;
  std::string name_;
};

}  // namespace

namespace {

// Splits a path into the directory part ("." when there is none, "/" for a
// name in the root) and the last name (empty after a trailing slash).
void Split(const std::string& path, std::string& directory, std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    directory = ".";
    name = path;
    return;
  }
  directory = slash == 0 ? "/" : path.substr(0, slash);
  name = path.substr(slash + 1);
}

// Links followed before the chain counts as a loop (the kernel's limit).
constexpr int MAX_LINK_HOPS = 40;

}  // namespace

FoundSettingsFile::FoundSettingsFile(const char* path) {
  std::string where;
  std::string name;
  Split(path, where, name);
  UniqueFd directory(open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat facts {};
  bool found = false;
  for (int hops = 0;; ++hops) {
    if (!directory.valid()) return;
    // A loop, or a chain that ends in a directory: nothing to read or replace.
    if (hops > MAX_LINK_HOPS || name.empty() || name == "." || name == "..") return;
    if (fstatat(directory.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return;
      break;  // the name is free: the file is created there
    }
    if (!S_ISLNK(facts.st_mode)) {
      found = true;
      break;
    }
    std::string link(4096, '\0');
    const ssize_t length = readlinkat(directory.get(), name.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<size_t>(length) >= link.size()) return;
    link.resize(static_cast<size_t>(length));
    // A relative link is read from the directory that holds it; openat
    // ignores the directory for an absolute one.
    Split(link, where, name);
    directory = UniqueFd(openat(directory.get(), where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (found && S_ISREG(facts.st_mode)) {
    // O_NOFOLLOW and O_NONBLOCK: what took the name since fstatat is not
    // followed, and a FIFO put there is not waited on.
    UniqueFd file(openat(directory.get(), name.c_str(),
                         O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (file.valid()) {
      struct stat opened {};
      if (fstat(file.get(), &opened) != 0 || opened.st_dev != facts.st_dev ||
          opened.st_ino != facts.st_ino)
        return;  // the name changed hands while it was looked up
      facts = opened;
      file_ = file.Release();
    }
    // A file that may not be read (write-only, say) is still replaced.
  }
  if (found) found_ = facts;
  name_ = std::move(name);
  directory_ = directory.Release();
}

FoundSettingsFile::~FoundSettingsFile() {
  if (file_ >= 0) close(file_);
  if (directory_ >= 0) close(directory_);
}

std::optional<std::string> FoundSettingsFile::ReadText(bool* oversized) const {
  if (oversized != nullptr) *oversized = false;
  if (file_ < 0) return std::nullopt;
  if (found_->st_size > static_cast<off_t>(SETTINGS_FILE_MAX_BYTES)) {
    if (oversized != nullptr) *oversized = true;
    return std::nullopt;
  }
  // Read one byte past the bound, so a file that grew since fstat is caught.
  std::string text(SETTINGS_FILE_MAX_BYTES + 1, '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got =
        pread(file_, &text[filled], text.size() - filled, static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled > SETTINGS_FILE_MAX_BYTES) {
    if (oversized != nullptr) *oversized = true;
    return std::nullopt;
  }
  text.resize(filled);
  return text;
}

bool FoundSettingsFile::StillFound() const {
  struct stat now {};
  if (fstatat(directory_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT && !found_;
  return found_ && now.st_dev == found_->st_dev && now.st_ino == found_->st_ino;
}

bool FoundSettingsFile::Replace(const TiXmlDocument& document) {
  if (!Resolved() || !StillFound()) return false;
  // A new file gets the bits SaveFile would give it (0666 narrowed by the
  // umask), never write permission for others. An existing file keeps its
  // bits, owner and group, and is left alone when it may not be written (the
  // effective ids decide, as they do for open()), when it is no regular file
  // (a device, a FIFO, a directory) and when it is larger than the bound (its
  // size now, as it may have grown since it was read): such a file was never
  // read, and replacing it would lose what it says.
  mode_t mode = 0666 & ~static_cast<mode_t>(S_IWOTH);
  if (found_) {
    struct stat now = *found_;
    if (file_ >= 0 && fstat(file_, &now) != 0) return false;
    if (!S_ISREG(now.st_mode)) return false;
    if (now.st_size > static_cast<off_t>(SETTINGS_FILE_MAX_BYTES)) return false;
    if (faccessat(directory_, name_.c_str(), W_OK, AT_EACCESS) != 0) return false;
    mode = now.st_mode & 07777;
  }

  TemporaryName temporary(directory_, name_ + "." + std::to_string(getpid()) + ".tmp");
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int raw = openat(directory_, temporary.name().c_str(), flags, mode);
  if (raw < 0 && errno == EEXIST) {
    // Left behind by a process that crashed with our pid; ours to remove.
    unlinkat(directory_, temporary.name().c_str(), 0);
    raw = openat(directory_, temporary.name().c_str(), flags, mode);
  }
  if (raw < 0) {
    temporary.Release();  // nothing was created
    return false;
  }
  FILE* stream = fdopen(raw, "w");
  if (stream == nullptr) {
    close(raw);
    return false;
  }
  UniqueFile file(stream);
  if (found_) {
    // The replacement belongs to whoever owned the file; when that cannot be
    // given to it, the file stays as it was.
    if ((found_->st_uid != geteuid() || found_->st_gid != getegid()) &&
        fchown(fileno(file.get()), found_->st_uid, found_->st_gid) != 0)
      return false;
    // open() applied the umask, and fchown may clear set-id bits: the
    // existing file's bits are restored exactly.
    if (fchmod(fileno(file.get()), mode) != 0) return false;
  }
  if (!document.SaveFile(file.get())) return false;
  if (fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0) return false;
  if (!file.Close()) return false;
  // The last look before the rename: a file put in place of the one read
  // (or where there was none) since is someone else's, and stays.
  if (!StillFound()) return false;
  if (renameat(directory_, temporary.name().c_str(), directory_, name_.c_str()) != 0) return false;
  temporary.Release();
  return true;
}
