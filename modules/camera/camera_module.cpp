// camera.so: camera ingest. For every camera in conf.d/camera.conf it pulls
// the camera's stream with libavformat (RTSP over TCP or UDP, HTTP MJPEG,
// MPEG-TS or HLS, RTMP, or a file played in a loop) and puts each
// compressed frame on the bus as a paced QV_FRAME_TYPE event
// (<qvserver/qvframe.h>), without decoding it. It reconnects with back-off
// and reports every change of a camera's state as an event
// (<qvserver/qvrecording.h>) and a log line.
//
// Entry points and their threads: Load, Open, Close and Unload on the
// core's start/stop thread; Read on the core's call threads, one per camera
// stream (the module opens the streams itself, from Open). Each camera has
// a capture thread of its own (camera.h).
#include <qvserver/qvframe.h>
#include <qvserver/qvplugin.h>
#include <qvserver/qvrecording.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "modules/camera/camera.h"
#include "modules/camera/camera_config.h"
#include "modules/common/log.h"
#include "modules/common/sync.h"

namespace {

constexpr const char* CONFIG_PATH = "conf.d/camera.conf";
// Close waits this long for the Read calls to return.
constexpr std::chrono::seconds SERVE_END_BOUND{2};

struct Module {
  qvm::Host host;  // set in Load, read-only afterwards
  qvm::Mutex mu;
  std::vector<std::shared_ptr<camera::Camera>> cameras GUARDED_BY(mu);
};

Module& TheModule() {
  static Module module;
  return module;
}

std::shared_ptr<camera::Camera> FindCamera(uint32_t streamKey) {
  Module& m = TheModule();
  qvm::MutexLock lock(&m.mu);
  for (const auto& c : m.cameras)
    if (c->streamKey() == streamKey) return c;
  return nullptr;
}

}  // namespace

int32_t Load(void* request, void* reply) {
  const auto* params = static_cast<const LoadParams*>(request);
  auto* info = static_cast<ModuleInfo*>(reply);
  qvm_log_init("camera", QV_CAMERA_MODULE_ID);
  avformat_network_init();
  TheModule().host.Attach(params->hostCallback, QV_CAMERA_MODULE_ID);
  info->id = QV_CAMERA_MODULE_ID;
  info->masks[1] = camera::CAMERA_OPEN_KEY;  // the openings of its own streams
  info->useReadThreads = 1;
  return 0;
}

int32_t Open(void*, void*) {
  std::vector<camera::CameraConfig> configs;
  std::vector<std::string> warnings;
  std::string error;
  if (!camera::LoadCameraConfig(CONFIG_PATH, &configs, &warnings, &error)) {
    qvm_log(QVM_LOG_ERROR, "%s; no camera is started", error.c_str());
    return 1;
  }
  for (const std::string& warning : warnings) qvm_log(QVM_LOG_WARNING, "%s", warning.c_str());
  qvm_log_capture_ffmpeg();
  Module& m = TheModule();
  std::vector<std::shared_ptr<camera::Camera>> started;
  std::random_device entropy;
  uint32_t number = 0;
  for (camera::CameraConfig& config : configs) {
    ++number;
    if (!config.enabled) {
      qvm_log(QVM_LOG_INFO, "camera %s is disabled", config.name.c_str());
      continue;
    }
    uint64_t seed = (static_cast<uint64_t>(entropy()) << 32) | entropy();
    started.push_back(std::make_shared<camera::Camera>(
        std::move(config), camera::CAMERA_STREAM_KEY_BASE + number, &m.host, seed));
  }
  if (started.empty()) qvm_log(QVM_LOG_INFO, "no camera is enabled in %s", CONFIG_PATH);
  {
    qvm::MutexLock lock(&m.mu);
    m.cameras = started;
  }
  for (const auto& c : started) {
    c->Start();
    int32_t verdict = c->OpenStream();
    if (verdict != POST_ACCEPTED)
      qvm_log(QVM_LOG_ERROR, "camera %s: its stream could not be opened (verdict %d)",
              c->name().c_str(), static_cast<int>(verdict));
  }
  return 0;
}

// Read: the start-up call (key 0) and openings that are not a camera's
// return at once; a camera's stream is served until it is refused or Close.
int32_t Read(void* request, void*) {
  const auto* req = static_cast<const ReadRequest*>(request);
  if (req->streamKey == 0) return 0;
  if (std::shared_ptr<camera::Camera> c = FindCamera(req->streamKey)) c->Serve();
  return 0;
}

int32_t Close(void*, void*) {
  Module& m = TheModule();
  std::vector<std::shared_ptr<camera::Camera>> cameras;
  {
    qvm::MutexLock lock(&m.mu);
    cameras.swap(m.cameras);
  }
  for (const auto& c : cameras) c->Stop();
  const auto deadline = std::chrono::steady_clock::now() + SERVE_END_BOUND;
  for (const auto& c : cameras) {
    c->Join();
    if (!c->WaitServeEnded(deadline))
      qvm_log(QVM_LOG_WARNING, "camera %s: its Read call has not returned", c->name().c_str());
    qvm_log(QVM_LOG_INFO, "camera %s: %s", c->name().c_str(), c->Summary().c_str());
  }
  return 0;
}

int32_t Unload(void*, void*) {
  qvm_log_release_ffmpeg();
  avformat_network_deinit();
  return 0;
}
