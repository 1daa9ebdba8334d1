#include "housekeeping/settings_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Owns a file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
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

// Removes the temporary file unless the rename has consumed it.
class TemporaryName {
 public:
  explicit TemporaryName(std::string path) : path_(std::move(path)) {}
  ~TemporaryName() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  const std::string& path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

std::optional<std::string> ReadSettingsText(const char* path) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat facts {};
  if (fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
  if (facts.st_size > static_cast<off_t>(SETTINGS_FILE_MAX_BYTES)) return std::nullopt;

  // Read one byte past the bound, so a file that grew since fstat is caught.
  std::string text(SETTINGS_FILE_MAX_BYTES + 1, '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    ssize_t got = read(fd.get(), &text[filled], text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled > SETTINGS_FILE_MAX_BYTES) return std::nullopt;
  text.resize(filled);
  return text;
}

int XmlNestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  size_t i = 0;
  const size_t n = text.size();
  auto skipPast = [&](std::string_view end) {
    size_t at = text.find(end, i);
    i = at == std::string_view::npos ? n : at + end.size();
  };
  while (i < n) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      i += 4;
      skipPast("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i += 9;
      skipPast("]]>");
    } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
      // Declarations and unknown markup: the parser reads them up to '>'.
      i += 2;
      skipPast(">");
    } else {
      const bool closing = rest.starts_with("</");
      // Walk to the '>' that ends the tag, stepping over quoted values.
      size_t j = i + 1;
      char quote = 0;
      for (; j < n; ++j) {
        char c = text[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (closing) {
        if (depth > 0) --depth;
      } else if (!(j < n && text[j - 1] == '/')) {
        // Every other '<' may open an element; counting too many is safe.
        if (++depth > deepest) deepest = depth;
      } else if (depth + 1 > deepest) {
        deepest = depth + 1;  // a self-closing element is one level too
      }
      i = j < n ? j + 1 : n;
    }
  }
  return deepest;
}

bool ParseSettingsText(const std::string& text, TiXmlDocument& document) {
  if (text.size() > SETTINGS_FILE_MAX_BYTES) return false;
  if (XmlNestingDepth(text) > SETTINGS_FILE_MAX_DEPTH) return false;
  document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
  return !document.Error();
}

bool ReplaceSettingsFile(const char* path, const TiXmlDocument& document) {
  // An existing file that may not be written stays as it is, as it would
  // when opening it for writing failed. The effective ids decide, as they do
  // for open().
  mode_t mode = 0666;  // narrowed by the umask on creation, as fopen does
  bool existing = false;
  struct stat facts {};
  if (stat(path, &facts) == 0) {
    if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) return false;
    existing = true;
    mode = facts.st_mode & 07777;
  } else if (errno != ENOENT) {
    return false;
  }

  TemporaryName temporary(std::string(path) + "." + std::to_string(getpid()) + ".tmp");
  int raw = open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (raw < 0 && errno == EEXIST) {
    // Left behind by a process that crashed with our pid; ours to remove.
    unlink(temporary.path().c_str());
    raw = open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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
  // open() applied the umask; an existing file's bits are restored exactly.
  if (existing && fchmod(fileno(file.get()), mode) != 0) return false;
  if (!document.SaveFile(file.get())) return false;
  if (fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0) return false;
  if (!file.Close()) return false;
  if (rename(temporary.path().c_str(), path) != 0) return false;
  temporary.Release();
  return true;
}
