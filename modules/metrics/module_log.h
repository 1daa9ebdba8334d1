// The metrics module's log lines, through the core's host services
// (QvHostServices.log: named, leveled and rate-limited by the core, and in
// the harness's log in a test). A core without host services gets them in
// the system log, under the process's ident, prefixed "metrics: ".
//
// Any thread.
#pragma once

#include <qvserver/qvplugin.h>

namespace metrics {

// The core's host services (or nullptr) and this module's id; from Load.
void LogInit(const QvHostServices* host, uint32_t moduleId);

// `level` is QV_LOG_*.
void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace metrics
