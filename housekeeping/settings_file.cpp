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
  explicit UniqueFd(int fd) : fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd = other.Release();
    }
    return *this;
  }
  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  int Release() {
    const int released = fd;
    fd = -1;
    return released;
  }

 private:
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fd;
};

// Owns a stdio stream; closing reports whether buffered data reached the file.
class UniqueFile {
 public:
  explicit UniqueFile(FILE* file) : file(file) {}
  ~UniqueFile() {
    if (file != nullptr) fclose(file);
  }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  FILE* get() const { return file; }
  bool Close() {
    FILE* closing = file;
    file = nullptr;
    return fclose(closing) == 0;
  }

 private:
  FILE* file;
};

// Removes the temporary file from its directory unless the rename has
// consumed it.
class TemporaryName {
 public:
  TemporaryName(int directory, std::string name) : directory(directory), name(std::move(name)) {}
  ~TemporaryName() {
    if (!name.empty()) unlinkat(directory, name.c_str(), 0);
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  const std::string& Name() const { return name; }
  void Release() { name.clear(); }

 private:
  int directory;
  std::string name;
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
  std::string leaf;
  Split(path, where, leaf);
  UniqueFd parent(open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat facts {};
  bool exists = false;
  for (int hops = 0;; ++hops) {
    if (!parent.valid()) return;
    // A loop, or a chain that ends in a directory: nothing to read or replace.
    if (hops > MAX_LINK_HOPS || leaf.empty() || leaf == "." || leaf == "..") return;
    if (fstatat(parent.get(), leaf.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return;
      break;  // the name is free: the file is created there
    }
    if (!S_ISLNK(facts.st_mode)) {
      exists = true;
      break;
    }
    std::string link(4096, '\0');
    const ssize_t length = readlinkat(parent.get(), leaf.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<size_t>(length) >= link.size()) return;
    link.resize(static_cast<size_t>(length));
    // A relative link is read from the directory that holds it; openat
    // ignores the directory for an absolute one.
    Split(link, where, leaf);
    parent = UniqueFd(openat(parent.get(), where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (exists && S_ISREG(facts.st_mode)) {
    // O_NOFOLLOW and O_NONBLOCK: what took the name since fstatat is not
    // followed, and a FIFO put there is not waited on.
    UniqueFd handle(openat(parent.get(), leaf.c_str(),
                           O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (handle.valid()) {
      struct stat opened {};
      if (fstat(handle.get(), &opened) != 0 || opened.st_dev != facts.st_dev ||
          opened.st_ino != facts.st_ino)
        return;  // the name changed hands while it was looked up
      facts = opened;
      file = handle.Release();
    }
    // A file that may not be read (write-only, say) is still replaced.
  }
  if (exists) found = facts;
  name = std::move(leaf);
  directory = parent.Release();
}

FoundSettingsFile::~FoundSettingsFile() {
  if (file >= 0) close(file);
  if (directory >= 0) close(directory);
}

std::optional<std::string> FoundSettingsFile::ReadText(bool* oversized) const {
  if (oversized != nullptr) *oversized = false;
  if (file < 0) return std::nullopt;
  if (found->st_size > static_cast<off_t>(SETTINGS_FILE_MAX_BYTES)) {
    if (oversized != nullptr) *oversized = true;
    return std::nullopt;
  }
  // Read one byte past the bound, so a file that grew since fstat is caught.
  std::string text(SETTINGS_FILE_MAX_BYTES + 1, '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got =
        pread(file, &text[filled], text.size() - filled, static_cast<off_t>(filled));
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
  if (fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT && !found;
  return found && now.st_dev == found->st_dev && now.st_ino == found->st_ino;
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
  if (found) {
    struct stat now = *found;
    if (file >= 0 && fstat(file, &now) != 0) return false;
    if (!S_ISREG(now.st_mode)) return false;
    if (now.st_size > static_cast<off_t>(SETTINGS_FILE_MAX_BYTES)) return false;
    if (faccessat(directory, name.c_str(), W_OK, AT_EACCESS) != 0) return false;
    mode = now.st_mode & 07777;
  }

  TemporaryName temporary(directory, name + "." + std::to_string(getpid()) + ".tmp");
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int raw = openat(directory, temporary.Name().c_str(), flags, mode);
  if (raw < 0 && errno == EEXIST) {
    // Left behind by a process that crashed with our pid; ours to remove.
    unlinkat(directory, temporary.Name().c_str(), 0);
    raw = openat(directory, temporary.Name().c_str(), flags, mode);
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
  UniqueFile output(stream);
  if (found) {
    // The replacement belongs to whoever owned the file; when that cannot be
    // given to it, the file stays as it was.
    if ((found->st_uid != geteuid() || found->st_gid != getegid()) &&
        fchown(fileno(output.get()), found->st_uid, found->st_gid) != 0)
      return false;
    // open() applied the umask, and fchown may clear set-id bits: the
    // existing file's bits are restored exactly.
    if (fchmod(fileno(output.get()), mode) != 0) return false;
  }
  if (!document.SaveFile(output.get())) return false;
  if (fflush(output.get()) != 0 || fsync(fileno(output.get())) != 0) return false;
  if (!output.Close()) return false;
  // The last look before the rename: a file put in place of the one read
  // (or where there was none) since is someone else's, and stays.
  if (!StillFound()) return false;
  if (renameat(directory, temporary.Name().c_str(), directory, name.c_str()) != 0) return false;
  temporary.Release();
  return true;
}
