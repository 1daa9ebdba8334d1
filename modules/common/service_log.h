// A module's log lines through the core's host services (QvHostServices.log:
// named after the module, leveled and rate-limited by the core, in the
// harness's log in a test). A core without host services gets them in the
// system log, under the process's ident, prefixed with the module's short
// name. For modules that need no FFmpeg (modules/common/log.h carries
// FFmpeg's own lines as well). Any thread.
#pragma once

#include <qvserver/qvplugin.h>

namespace qvm::service {

// The core's host services (or nullptr), this module's id and the prefix of
// the system-log fallback (a string that outlives the module's use); from
// Load.
void LogInit(const QvHostServices* host, uint32_t moduleId, const char* fallbackPrefix);

// `level` is QV_LOG_*.
void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qvm::service
