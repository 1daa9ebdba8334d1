// What the core would do with every entry of a plugins directory: the
// listing rules the core itself uses, the library's symbols, a probe of
// Load, and the core's decision on the returned ModuleInfo.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/plugin_rules.h"
#include "tools/qvinspect/load_probe.h"

namespace qvinspect {

enum class Verdict {
  kAccepted,  // the core loads it
  kRefused,   // the core looks at it and does not load it
  kSkipped,   // the core does not look at it (not matched)
};

struct EntryReport {
  std::string name;  // as the core shows it (plugin_rules::DisplayName)
  bool nameIsUtf8 = true;
  plugin_rules::Listing listing = plugin_rules::Listing::kLoad;
  std::string fileType;  // "regular file", "FIFO", ...
  Verdict verdict = Verdict::kSkipped;
  bool counted = false;               // a visible "*.so" name: its verdict decides the exit status
  bool front = false;                 // accepted with FrontModuleId: placed first
  std::string reason;                 // one line: why refused or skipped, or "accepted"
  std::vector<std::string> causes;    // likely causes of a missing Load
  std::vector<std::string> warnings;  // loads, but will misbehave
  std::vector<std::string> entryPoints;  // exported entry points, in entry-code order
  std::optional<LoadProbe> probe;        // when Load was called
};

struct DirectoryReport {
  std::string directory;
  bool exists = false;
  std::string openError;  // the directory exists but cannot be listed
  bool worldWritable = false;
  std::vector<EntryReport> entries;  // directory order
  int exitStatus = 0;                // 0: every visible *.so would load; 1: otherwise
};

DirectoryReport Inspect(const std::string& directory, int timeoutMs);

const char* VerdictName(Verdict verdict);

}  // namespace qvinspect
