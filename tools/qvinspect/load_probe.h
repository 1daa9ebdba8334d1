// Opening a library and calling its Load in a child process, so that a
// constructor or a Load that crashes, exits or hangs cannot take the tool
// down, and nothing the module starts survives the probe: the child leads a
// process group of its own, and the whole group is killed when the probe
// ends (also when the tool itself is interrupted).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/plugin_rules.h"
#include "plugin/qvplugin.h"
#include "tools/qvinspect/description.h"

namespace qvinspect {

// The user a probe runs as when the tool runs as root: module code is
// nobody's to run as root unless asked (--keep-root).
struct ProbeUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// "nobody" (uid 65534 when the user database has none), for a tool run as
// root; nothing otherwise.
std::optional<ProbeUser> UnprivilegedUser();

struct LoadProbe {
  enum class Outcome {
    RETURNED,            // Load returned: result and info are valid
    NO_LOAD,             // opened, but no symbol "Load"
    NOT_OPENED,          // the file could not be opened: error, text
    REFUSED_FILE,        // the opened file is no regular file, or world-writable: listing
    OTHER_ARCHITECTURE,  // built for another machine or width: text
    LOADER_REFUSED,      // the dynamic loader refused the file: text holds its words
    DIED_OPENING,        // the process ended while the library was opened (a constructor)
    DIED_IN_LOAD,        // the process ended inside Load
    TIMED_OUT,           // no answer within the time limit; the child was killed
    NO_CHILD,            // no probe could run (fork, pipe, the user change): text
  };
  Outcome outcome = Outcome::NO_CHILD;
  std::string text;
  int error = 0;
  plugin_rules::Listing listing = plugin_rules::Listing::LOAD;
  mode_t mode = 0;         // REFUSED_FILE: what the opened file is
  int signal = 0;          // the signal that ended the child, or 0
  int exitStatus = 0;      // its exit status when it exited
  bool opened = false;     // the dynamic loader loaded the library
  uint32_t entryMask = 0;  // bit c: entry point c found by dlsym, as the core looks it up
  int32_t result = 0;
  ModuleInfo info{};
  double loadMs = 0;              // how long Load took
  uint32_t posts = 0;             // posts made through the host callback during Load
  DescriptionRecord description;  // read once opened, before Load
};

struct ProbeOptions {
  std::string workDir;            // the core's directory, where the core runs
  int timeoutMs = 10000;          // how long Load may take
  std::optional<ProbeUser> user;  // run the module's code as this user
};

// Probes `path` in a child whose standard output goes to our standard error
// and whose standard input is empty.
LoadProbe ProbeLoad(const std::string& path, const ProbeOptions& options);

}  // namespace qvinspect
