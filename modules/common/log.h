// All of a module's logging goes through qvm_log: one line to the system log
// (facility daemon, under the process's own ident, which the core set; a
// module never calls openlog or closelog), and the same line to standard
// error when that is a terminal (the core in the foreground) or when
// QV_MODULE_LOG_STDERR=1 (tests, a service manager that reads standard
// error). Every line starts with the module's name, "camera: ...".
//
// Debug lines are dropped unless QV_MODULE_DEBUG is 1 or names the module
// ("camera,archive").
//
// Called from any thread.
#pragma once

#include <string>

enum QvmLogLevel {
  QVM_LOG_ERROR = 3,    // LOG_ERR
  QVM_LOG_WARNING = 4,  // LOG_WARNING
  QVM_LOG_INFO = 6,     // LOG_INFO
  QVM_LOG_DEBUG = 7     // LOG_DEBUG
};

// Sets the module's name and reads the environment switches; from Load.
void qvm_log_init(const char* module);

void qvm_log(QvmLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

bool qvm_log_debug_enabled();

// Routes FFmpeg's own warnings and errors through qvm_log, with any URL
// password masked and at most a few lines a minute; from Open. FFmpeg's log
// callback is process-wide: qvm_log_release_ffmpeg (from Unload, when no
// thread of the module calls FFmpeg any more) puts FFmpeg's default back
// before the library that holds the callback is unloaded.
void qvm_log_capture_ffmpeg();
void qvm_log_release_ffmpeg();
