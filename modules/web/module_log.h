// The web module's log lines, through the core's host services (named,
// leveled and rate-limited by the core); a core without them gets the lines
// in the system log, prefixed "web: ". Any thread.
#pragma once

#include <qvserver/qvplugin.h>

namespace web {

// The core's host services (or nullptr) and this module's id; from Load.
void LogInit(const QvHostServices* host, uint32_t moduleId);

// `level` is QV_LOG_*.
void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace web
