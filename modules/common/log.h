// All of a module's logging goes through qvm_log. In a core that offers the
// host services (QvGetHostServices), every line goes to the core's log
// service: the core names the module ("plugin camera.so: ..."), sends the
// line where its own go (the system log in the daemon, standard error in the
// foreground, the harness's log in a test), applies the module's level
// (QV_LOG="camera.so:debug") and its rate limit. A core without the services
// (an older one) gets the line on standard error, "camera: ...", one write
// per line; debug lines are then dropped.
//
// Called from any thread, from Load until Unload has returned.
#pragma once

#include <cstdint>
#include <string>

enum QvmLogLevel {
  QVM_LOG_ERROR = 0,    // QV_LOG_ERROR
  QVM_LOG_WARNING = 1,  // QV_LOG_WARNING
  QVM_LOG_INFO = 2,     // QV_LOG_INFO
  QVM_LOG_DEBUG = 3     // QV_LOG_DEBUG
};

// Sets the module's name and id and looks up the host's log service; from
// Load, before the first line.
void qvm_log_init(const char* module, uint32_t moduleId);

void qvm_log(QvmLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Routes FFmpeg's own warnings and errors through qvm_log, with any URL
// password masked and at most a few lines a minute; from Open. FFmpeg's log
// callback is process-wide: qvm_log_release_ffmpeg (from Unload, when no
// thread of the module calls FFmpeg any more) puts FFmpeg's default back
// before the library that holds the callback is unloaded.
void qvm_log_capture_ffmpeg();
void qvm_log_release_ffmpeg();
