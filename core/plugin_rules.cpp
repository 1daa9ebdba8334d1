// The listing rules of the plugins directory; see plugin_rules.h.
#include "core/plugin_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace plugin_rules {

namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Length of the valid UTF-8 sequence at text[i], or 0 when there is none.
size_t Utf8SequenceAt(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned min;
  unsigned code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

Listing Classify(const std::string& name, int statResult, const struct stat& st) {
  if (!name.empty() && name[0] == '.') return Listing::kHidden;
  if (statResult == 0 && S_ISDIR(st.st_mode)) return Listing::kDirectory;
  if (!EndsWith(name, ".so")) {
    return name.find(".so.") != std::string::npos ? Listing::kVersionedName : Listing::kNotSoName;
  }
  if (statResult != 0) return Listing::kUnreachable;
  return ClassifyFile(st);
}

Listing ClassifyFile(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Listing::kDirectory;
  // Only a regular file can be a library; opening a FIFO would wait for a
  // writer for ever.
  if (!S_ISREG(st.st_mode)) return Listing::kNotRegular;
  // Module code runs as the daemon's user (often root): a file any user may
  // write would let anyone run code inside the daemon. Group-writable is the
  // administrator's choice and is allowed.
  if ((st.st_mode & S_IWOTH) != 0) return Listing::kWorldWritable;
  return Listing::kLoad;
}

DirectoryListing ListPluginDirectory(const std::string& directory) {
  DirectoryListing result;
  struct stat dirStat;
  if (stat(directory.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode)) return result;
  result.exists = true;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), &closedir);
  if (!dir) {
    result.openError = errno;
    return result;
  }
  result.worldWritable = (dirStat.st_mode & S_IWOTH) != 0;
  const int fd = dirfd(dir.get());
  while (const dirent* d = readdir(dir.get())) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    Entry entry;
    entry.name = name;
    struct stat st {};
    // Follows symbolic links: a link to a library is loaded as the library.
    // stat never opens the file, so a FIFO cannot block here.
    const int statResult = fstatat(fd, name.c_str(), &st, 0);
    if (statResult != 0) entry.statError = errno;
    entry.mode = statResult == 0 ? st.st_mode : 0;
    entry.listing = Classify(name, statResult, st);
    result.entries.push_back(std::move(entry));
  }
  return result;
}

bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string DisplayName(const std::string& name) {
  std::string shown;
  for (size_t i = 0; i < name.size();) {
    const size_t n = Utf8SequenceAt(name, i);
    if (n == 0) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(name[i]));
      shown += escaped;
      ++i;
    } else {
      shown.append(name, i, n);
      i += n;
    }
  }
  return shown;
}

const char* Reason(Listing listing) {
  switch (listing) {
    case Listing::kLoad:
      return "loaded";
    case Listing::kHidden:
      return "not matched: hidden name";
    case Listing::kNotSoName:
      return "not matched: the name does not end in .so";
    case Listing::kVersionedName:
      return "not matched: versioned name (only names ending in .so are loaded)";
    case Listing::kDirectory:
      return "not matched: directory";
    case Listing::kNotRegular:
      return "not a regular file";
    case Listing::kUnreachable:
      return "cannot be reached";
    case Listing::kWorldWritable:
      return "world-writable";
  }
  return "?";
}

const char* FileTypeName(mode_t mode) {
  if (S_ISREG(mode)) return "regular file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISLNK(mode)) return "symbolic link";
  return "unknown file type";
}

}  // namespace plugin_rules
