#include "housekeeping/settings_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

std::optional<std::string> ReadSettingsText(const char* path, bool* oversized) {
  if (oversized != nullptr) *oversized = false;
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat facts {};
  if (fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
  if (facts.st_size > static_cast<off_t>(SETTINGS_FILE_MAX_BYTES)) {
    if (oversized != nullptr) *oversized = true;
    return std::nullopt;
  }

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
  if (filled > SETTINGS_FILE_MAX_BYTES) {
    if (oversized != nullptr) *oversized = true;
    return std::nullopt;
  }
  text.resize(filled);
  return text;
}

namespace {

// The byte classes of TinyXML's parser, byte by byte as it reads with
// TIXML_ENCODING_LEGACY.
bool IsXmlSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
// A name starts with a letter, '_' or any byte from 127 up.
bool StartsName(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 127 || std::isalpha(u) != 0 || c == '_';
}
bool InName(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 127 || std::isalnum(u) != 0 || c == '_' || c == '-' || c == '.' || c == ':';
}
bool StartsWithIgnoringCase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(text[at + k])) != word[k]) return false;
  }
  return true;
}

constexpr size_t PARSE_FAILS = std::string_view::npos;

// Where the parser's reading of a "<?xml" declaration starting at `at` ends
// (just past it), or PARSE_FAILS where the parser stops with an error. The
// parser honours quotes only in a value that follows "version", "encoding"
// or "standalone" and '='; anything else it steps over up to a blank or '>'.
size_t DeclarationEnd(std::string_view text, size_t at) {
  const size_t n = text.size();
  size_t i = at + 5;
  auto skipBlanks = [&] {
    while (i < n && IsXmlSpace(text[i])) ++i;
  };
  while (i < n) {
    if (text[i] == '>') return i + 1;
    skipBlanks();
    if (StartsWithIgnoringCase(text, i, "version") || StartsWithIgnoringCase(text, i, "encoding") ||
        StartsWithIgnoringCase(text, i, "standalone")) {
      while (i < n && InName(text[i])) ++i;
      skipBlanks();
      if (i >= n || text[i] != '=') return PARSE_FAILS;
      ++i;
      skipBlanks();
      if (i >= n) return PARSE_FAILS;
      if (text[i] == '"' || text[i] == '\'') {
        const size_t close = text.find(text[i], i + 1);
        // A value must be followed by something.
        if (close == std::string_view::npos || close + 1 >= n) return PARSE_FAILS;
        i = close + 1;
      } else {
        for (; i < n && !IsXmlSpace(text[i]) && text[i] != '/' && text[i] != '>'; ++i) {
          if (text[i] == '"' || text[i] == '\'') return PARSE_FAILS;
        }
      }
    } else {
      while (i < n && text[i] != '>' && !IsXmlSpace(text[i])) ++i;
    }
  }
  return PARSE_FAILS;
}

}  // namespace

int XmlNestingDepth(std::string_view text) {
  // Follows the parser's own reading of the text: at every '<' the markup
  // is told apart the way the parser does (declaration, comment, CDATA,
  // other "<!" markup, element, anything else), and each is stepped over
  // exactly as far as the parser reads it. Where the two could differ, the
  // count can only come out higher: every possible element start counts.
  // Once the parser would stop with an error it recurses no deeper, so the
  // scan may stop there too.
  int depth = 0;
  int deepest = 0;
  size_t i = 0;
  const size_t n = text.size();
  auto skipPast = [&](std::string_view end, size_t from) {
    const size_t at = text.find(end, from);
    i = at == std::string_view::npos ? n : at + end.size();
  };
  while (i < n) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    std::string_view rest = text.substr(i);
    if (StartsWithIgnoringCase(text, i, "<?xml")) {
      i = DeclarationEnd(text, i);
      if (i == PARSE_FAILS) break;
    } else if (rest.starts_with("<!--")) {
      skipPast("-->", i + 4);
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast("]]>", i + 9);
    } else if (i + 1 < n && StartsName(text[i + 1])) {
      // An element: its tag ends at the first '>' outside a quoted value.
      size_t j = i + 1;
      char quote = 0;
      for (; j < n; ++j) {
        const char c = text[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      // The parser recurses into every element, a self-closing one too.
      deepest = std::max(deepest, depth + 1);
      if (!(j < n && text[j - 1] == '/')) ++depth;
      i = j < n ? j + 1 : n;
    } else {
      // An end tag (which the parser reads up to '>': a name and blanks),
      // "<!" markup, other "<?" markup and a '<' that starts nothing: all
      // are read up to the first '>'.
      if (rest.starts_with("</") && depth > 0) --depth;
      skipPast(">", i + 1);
    }
  }
  return deepest;
}

bool ParseSettingsText(const std::string& text, TiXmlDocument& document) {
  if (text.size() > SETTINGS_FILE_MAX_BYTES) return false;
  // Parsed byte by byte (TIXML_ENCODING_LEGACY), which is how the depth scan
  // reads it: in UTF-8 mode, which a declaration or a byte-order mark would
  // switch on, the parser takes a lead byte and the bytes after it as one
  // character, and could read past a '<' or a quote that the scan stops at.
  // The setting is plain ASCII, so nothing is lost; a byte-order mark is
  // dropped here.
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  const char* start = text.c_str();
  if (std::string_view(text).starts_with(BOM)) start += BOM.size();
  if (XmlNestingDepth(start) > SETTINGS_FILE_MAX_DEPTH) return false;
  document.Parse(start, nullptr, TIXML_ENCODING_LEGACY);
  return !document.Error();
}

namespace {

// The file a write to `path` reaches: path itself, or the end of its chain
// of symbolic links, which need not exist yet (a link into a state
// directory before the first start). None for a loop or an unreadable link.
std::optional<std::string> WriteTarget(const char* path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat facts {};
    if (lstat(current.c_str(), &facts) != 0) {
      if (errno == ENOENT) return current;
      return std::nullopt;
    }
    if (!S_ISLNK(facts.st_mode)) return current;
    std::string link(4096, '\0');
    const ssize_t length = readlink(current.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<size_t>(length) >= link.size()) return std::nullopt;
    link.resize(static_cast<size_t>(length));
    if (link.front() == '/') {
      current = link;
    } else {
      const size_t slash = current.rfind('/');
      current = slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
    }
  }
  return std::nullopt;
}

}  // namespace

bool ReplaceSettingsFile(const char* path, const TiXmlDocument& document) {
  // Through a symbolic link the link's target is replaced, in its own
  // directory, and the link stays.
  const std::optional<std::string> target = WriteTarget(path);
  if (!target) return false;
  // A new file gets the bits SaveFile would give it (0666 narrowed by the
  // umask), never write permission for others. An existing file keeps its
  // bits, owner and group, and is left alone when it may not be written (the
  // effective ids decide, as they do for open()), when it is no regular file
  // (a device, a FIFO, a directory) and when it is larger than the bound: such
  // a file was never read, and replacing it would lose what it says.
  mode_t mode = 0666 & ~static_cast<mode_t>(S_IWOTH);
  std::optional<struct stat> existing;
  struct stat facts {};
  if (stat(target->c_str(), &facts) == 0) {
    if (!S_ISREG(facts.st_mode)) return false;
    if (facts.st_size > static_cast<off_t>(SETTINGS_FILE_MAX_BYTES)) return false;
    if (faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) return false;
    existing = facts;
    mode = facts.st_mode & 07777;
  } else if (errno != ENOENT) {
    return false;
  }

  TemporaryName temporary(*target + "." + std::to_string(getpid()) + ".tmp");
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
  if (existing) {
    // The replacement belongs to whoever owned the file; when that cannot be
    // given to it, the file stays as it was.
    if ((existing->st_uid != geteuid() || existing->st_gid != getegid()) &&
        fchown(fileno(file.get()), existing->st_uid, existing->st_gid) != 0)
      return false;
    // open() applied the umask, and fchown may clear set-id bits: the
    // existing file's bits are restored exactly.
    if (fchmod(fileno(file.get()), mode) != 0) return false;
  }
  if (!document.SaveFile(file.get())) return false;
  if (fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0) return false;
  if (!file.Close()) return false;
  if (rename(temporary.path().c_str(), target->c_str()) != 0) return false;
  temporary.Release();
  return true;
}
