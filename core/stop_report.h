// What a Stop left behind, for tests and the module test harness: modules
// that retained payloads and never released them, and modules whose call
// outlived the unload grace time.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct StopReport {
  struct Module {
    wxString fileName;  // as the plugins/ listing gave it
    uint32_t id = 0;
    size_t retainedPayloads = 0;       // payloads this module retained and never released
    bool callRunningAtUnload = false;  // a Read or IOCTL 1 call outlived the grace time
    uint32_t runningEntry = 0;         // then: its entry point (ENTRY_READ or ENTRY_IOCTL)
    uint32_t runningStreamKey = 0;     // and the stream it serves (0: none)
  };
  std::vector<Module> modules;   // only modules with something to report
  size_t undeliveredEvents = 0;  // queued events the last pass had no time for
};
