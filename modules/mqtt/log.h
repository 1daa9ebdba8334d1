// The module's log lines: through the core's host services (named after
// the module, leveled and rate-limited by the core), or to the system log
// in a core that offers none. Secrets never reach these functions.
// Called from any thread.
#pragma once

#include <qvserver/qvplugin.h>

namespace mqtt {

void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace mqtt
