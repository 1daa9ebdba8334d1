#include "modules/common/log.h"

#include <qvserver/qvplugin.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

#include "modules/common/sync.h"
#include "modules/common/url.h"

namespace {

// Set by qvm_log_init in Load, before any other thread of the module runs.
char moduleName[32] = "module";
uint32_t moduleId = 0;
const QvHostServices* services = nullptr;  // null: the core offers no log service

// FFmpeg's lines: at most FFMPEG_BURST in each FFMPEG_WINDOW, then one line
// saying how many were left out.
constexpr int FFMPEG_BURST = 10;
constexpr std::chrono::seconds FFMPEG_WINDOW{60};
qvm::Mutex ffmpegMutex;
std::chrono::steady_clock::time_point ffmpegWindowStart GUARDED_BY(ffmpegMutex);
int ffmpegLines GUARDED_BY(ffmpegMutex) = 0;
int ffmpegSuppressed GUARDED_BY(ffmpegMutex) = 0;
std::string ffmpegPartial GUARDED_BY(ffmpegMutex);  // a line FFmpeg has not ended yet
int ffmpegPrefix GUARDED_BY(ffmpegMutex) = 1;       // the next piece starts a line

void Emit(QvmLogLevel level, const char* text) {
  if (services != nullptr) {
    services->log(moduleId, level, "%s", text);
    return;
  }
  if (level == QVM_LOG_DEBUG) return;
  std::string line = std::string(moduleName) + ": " + text + "\n";
  // One write, so that lines of several threads never interleave.
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

void FfmpegLine(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  // The modules decode nothing; a decoder speaks only while libavformat
  // probes a stream's first frames, often cut short, and says nothing an
  // operator can use.
  const AVClass* avClass = avcl != nullptr ? *static_cast<const AVClass* const*>(avcl) : nullptr;
  if (avClass != nullptr && avClass->category == AV_CLASS_CATEGORY_DECODER) return;
  char text[1024];
  qvm::MutexLock lock(&ffmpegMutex);
  av_log_format_line(avcl, level, format, args, text, sizeof text, &ffmpegPrefix);
  ffmpegPartial += text;
  if (ffmpegPartial.empty() || ffmpegPartial.back() != '\n') {
    if (ffmpegPartial.size() < 4096) return;  // wait for the rest of the line
  }
  while (!ffmpegPartial.empty() && (ffmpegPartial.back() == '\n' || ffmpegPartial.back() == '\r'))
    ffmpegPartial.pop_back();
  // The callback is process-wide: the line may come from another module's work.
  std::string line = "ffmpeg: " + qvm::MaskCredentials(ffmpegPartial);
  ffmpegPartial.clear();
  auto now = std::chrono::steady_clock::now();
  if (now - ffmpegWindowStart >= FFMPEG_WINDOW) {
    if (ffmpegSuppressed > 0) {
      std::string note = std::to_string(ffmpegSuppressed) + " more messages were left out";
      note = "ffmpeg: " + note;
      Emit(QVM_LOG_WARNING, note.c_str());
    }
    ffmpegWindowStart = now;
    ffmpegLines = 0;
    ffmpegSuppressed = 0;
  }
  if (ffmpegLines >= FFMPEG_BURST) {
    ++ffmpegSuppressed;
    return;
  }
  ++ffmpegLines;
  Emit(level <= AV_LOG_ERROR ? QVM_LOG_ERROR : QVM_LOG_WARNING, line.c_str());
}

}  // namespace

void qvm_log_init(const char* module, uint32_t id) {
  std::snprintf(moduleName, sizeof moduleName, "%s", module);
  moduleId = id;
  const QvHostServices* offered = QvGetHostServices != nullptr ? QvGetHostServices() : nullptr;
  const size_t needed = offsetof(QvHostServices, log) + sizeof offered->log;
  services = offered != nullptr && offered->header.size >= needed && offered->log != nullptr
                 ? offered
                 : nullptr;
}

void qvm_log(QvmLogLevel level, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Emit(level, text);
}

void qvm_log_capture_ffmpeg() {
  {
    qvm::MutexLock lock(&ffmpegMutex);
    ffmpegWindowStart = std::chrono::steady_clock::now();
    ffmpegLines = 0;
    ffmpegSuppressed = 0;
    ffmpegPartial.clear();
    ffmpegPrefix = 1;
  }
  av_log_set_level(AV_LOG_WARNING);
  av_log_set_callback(FfmpegLine);
}

void qvm_log_release_ffmpeg() { av_log_set_callback(av_log_default_callback); }
