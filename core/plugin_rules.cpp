// The listing rules of the plugins directory; see plugin_rules.h.
#include "core/plugin_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace plugin_rules {

namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Listing Classify(const std::string& name, int statResult, const struct stat& st) {
  if (!name.empty() && name[0] == '.') return Listing::HIDDEN;
  if (statResult == 0 && S_ISDIR(st.st_mode)) return Listing::DIRECTORY;
  if (!EndsWith(name, ".so")) {
    return name.find(".so.") != std::string::npos ? Listing::VERSIONED_NAME : Listing::NOT_SO_NAME;
  }
  if (statResult != 0) return Listing::UNREACHABLE;
  return ClassifyFile(st);
}

Listing ClassifyFile(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Listing::DIRECTORY;
  // Only a regular file can be a library; opening a FIFO would wait for a
  // writer for ever.
  if (!S_ISREG(st.st_mode)) return Listing::NOT_REGULAR;
  // Module code runs as the daemon's user (often root): a file any user may
  // write would let anyone run code inside the daemon. Group-writable is the
  // administrator's choice and is allowed.
  if ((st.st_mode & S_IWOTH) != 0) return Listing::WORLD_WRITABLE;
  return Listing::LOAD;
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

const char* Reason(Listing listing) {
  switch (listing) {
    case Listing::LOAD:
      return "loaded";
    case Listing::HIDDEN:
      return "not matched: hidden name";
    case Listing::NOT_SO_NAME:
      return "not matched: the name does not end in .so";
    case Listing::VERSIONED_NAME:
      return "not matched: versioned name (only names ending in .so are loaded)";
    case Listing::DIRECTORY:
      return "not matched: directory";
    case Listing::NOT_REGULAR:
      return "not a regular file";
    case Listing::UNREACHABLE:
      return "cannot be reached";
    case Listing::WORLD_WRITABLE:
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
