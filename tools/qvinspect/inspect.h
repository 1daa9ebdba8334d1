// What the core would do with every entry of a plugins directory, or with one
// file in it: the listing rules the core itself uses, the file opened as the
// core opens it, a probe of Load, the core's decision on the returned
// ModuleInfo, and the library's symbols to tell why an entry point is missing.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/plugin_rules.h"
#include "tools/qvinspect/load_probe.h"

namespace qvinspect {

enum class Verdict {
  ACCEPTED,  // the core loads it
  REFUSED,   // the core looks at it and does not load it
  SKIPPED,   // the core does not look at it (not matched)
};

struct EntryReport {
  std::string name;  // raw bytes, as the directory lists it
  bool nameIsUtf8 = true;
  plugin_rules::Listing listing = plugin_rules::Listing::LOAD;
  std::string fileType;  // "regular file", "FIFO", ...
  Verdict verdict = Verdict::SKIPPED;
  bool counted = false;               // a visible "*.so" name: its verdict decides the exit status
  bool front = false;                 // accepted with FrontModuleId: placed first
  std::string reason;                 // one line: why refused or skipped, or "accepted"
  std::vector<std::string> causes;    // likely causes of a missing Load
  std::vector<std::string> warnings;  // loads, but will misbehave
  std::vector<std::string> notes;     // what the tool could not tell, and why
  std::vector<std::string> entryPoints;  // entry points the core finds, in entry-code order
  // The module's QvDescription, when it exports a readable one: its texts in
  // the order of DESCRIPTION_FIELD_NAMES, each unset when NULL or unreadable.
  bool described = false;
  std::array<std::optional<std::string>, DESCRIPTION_FIELDS> description;
  std::optional<LoadProbe> probe;  // when the probe ran
};

struct DirectoryReport {
  std::string directory;  // absolute
  std::string file;       // the one file inspected, or empty for the whole directory
  bool exists = false;
  std::string openError;  // the directory exists but cannot be listed
  bool worldWritable = false;
  std::optional<ProbeUser> probeUser;  // whom module code ran as, when not the tool's user
  std::vector<EntryReport> entries;    // directory order
  int exitStatus = 0;  // 0: every visible *.so (or the one file) would load; 1: otherwise
};

struct InspectOptions {
  int timeoutMs = 10000;          // how long Load may take
  std::optional<ProbeUser> user;  // run module code as this user
};

// `value` as the core writes an id or key: "0x%08X".
std::string Hex(uint32_t value);

// Inspects `path`: a plugins directory, or one file in one (relative paths
// are taken from the working directory).
DirectoryReport Inspect(const std::string& path, const InspectOptions& options);

const char* VerdictName(Verdict verdict);

}  // namespace qvinspect
