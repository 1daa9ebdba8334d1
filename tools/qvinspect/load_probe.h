// Opening a library and calling its Load in a child process, so that a
// constructor or a Load that crashes, exits or hangs cannot take the tool
// down, and nothing the module starts survives the probe.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/qvplugin.h"

namespace qvinspect {

struct LoadProbe {
  enum class Outcome {
    kReturned,     // Load returned: result and info are valid
    kOpenFailed,   // the dynamic loader refused the file: error holds its text
    kNoLoad,       // opened, but no symbol "Load"
    kDiedOpening,  // the process ended while the library was opened (a constructor)
    kDiedInLoad,   // the process ended inside Load
    kTimedOut,     // no answer within the time limit; the child was killed
    kNoChild,      // fork or pipe failed: error holds the reason
  };
  Outcome outcome = Outcome::kNoChild;
  std::string error;
  int signal = 0;      // the signal that ended the child, or 0
  int exitStatus = 0;  // its exit status when it exited
  int32_t result = 0;
  ModuleInfo info{};
  double loadMs = 0;   // how long Load took
  uint32_t posts = 0;  // posts made through the host callback during Load
};

// Probes `path` in a child whose working directory is `workDir` (the core's
// directory, as for the core) and whose standard output goes to our standard
// error. Waits at most `timeoutMs` for Load to return.
LoadProbe ProbeLoad(const std::string& path, const std::string& workDir, int timeoutMs);

}  // namespace qvinspect
