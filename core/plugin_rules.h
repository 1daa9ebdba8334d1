// Which entries of a plugins directory the core loads, and why it leaves the
// others alone. The core's loader and qvinspect both list a directory through
// ListPluginDirectory, so the tool can never tell an operator something the
// core does not do.
//
// Plain POSIX and the standard library only (qvinspect does not link the
// framework). Names are kept as the raw bytes the directory holds: a name that
// is not valid UTF-8 is still loaded, and shown through DisplayName
// (support/display_name.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace plugin_rules {

// The verdict of the listing on one directory entry, in the order the rules
// are applied: the first that fits decides.
enum class Listing {
  LOAD,            // a plain visible "*.so" file: the core opens it and calls Load
  HIDDEN,          // the name begins with '.'
  NOT_SO_NAME,     // the name does not end in ".so"
  VERSIONED_NAME,  // "x.so.1" and the like: the core loads only names ending in ".so"
  DIRECTORY,       // a directory (also through a symbolic link)
  NOT_REGULAR,     // a FIFO, socket or device: opening it could block or mean nothing
  UNREACHABLE,     // stat failed, e.g. a dangling symbolic link
  WORLD_WRITABLE,  // any user could replace the code the core would run
};

struct Entry {
  std::string name;  // raw bytes, as the directory lists it
  Listing listing = Listing::LOAD;
  mode_t mode = 0;    // st_mode after following links (0 when unreachable)
  int statError = 0;  // errno of the failed stat (UNREACHABLE)
};

struct DirectoryListing {
  bool exists = false;         // false: no such directory (the core is silent)
  int openError = 0;           // errno when it exists but cannot be listed
  bool worldWritable = false;  // true: the core loads nothing from it
  std::vector<Entry> entries;  // directory order, "." and ".." left out
};

// Lists `directory` and applies the rules to every entry. When the directory
// is world-writable the entries are still listed (for the tool); the core
// then loads none of them.
DirectoryListing ListPluginDirectory(const std::string& directory);

// The rules for one entry, given its name and the result of stat(2).
Listing Classify(const std::string& name, int statResult, const struct stat& st);

// The rules on the file itself, whatever its name: DIRECTORY, NOT_REGULAR,
// WORLD_WRITABLE or LOAD. Also applied to the open descriptor (plugin_open.h).
Listing ClassifyFile(const struct stat& st);

// A short reason for a verdict other than LOAD, e.g. "hidden name".
const char* Reason(Listing listing);

// "FIFO", "socket", "character device", ... for the file type in `mode`.
const char* FileTypeName(mode_t mode);

}  // namespace plugin_rules
