// The symbol names of the entry points, in entry-code order (ENTRY_LOAD to
// ENTRY_IOCTL): what the loader looks up, what qvinspect looks for and what
// the log names a call by. Only Load is required. Not installed: modules
// write the names themselves.
#pragma once

#include "plugin/qvplugin.h"

inline constexpr const char* ENTRY_POINT_NAMES[ENTRY_COUNT] = {"Load", "Unload", "Open", "Close",
                                                               "Read", "Write",  "Seek", "IOCTL"};
