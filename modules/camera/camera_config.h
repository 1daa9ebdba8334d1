// camera.conf: one [section] per camera, named after the camera.
//
//   [front-door]
//   url = rtsp://user:secret@192.0.2.10:554/stream1
//   transport = tcp        ; rtsp only: tcp (default) or udp
//   timeout = 10           ; seconds without data before the stream counts as lost
//   audio = yes            ; forward the camera's audio too (AAC, G.711)
//   enabled = yes
#pragma once

#include <string>
#include <vector>

namespace camera {

constexpr int DEFAULT_TIMEOUT_SECONDS = 10;

struct CameraConfig {
  std::string name;
  std::string url;
  bool udp = false;
  int timeoutSeconds = DEFAULT_TIMEOUT_SECONDS;
  bool audio = true;
  bool enabled = true;
};

// Reads `path`. Returns false with `error` naming the file, line and key of
// the first fault; unknown keys and keys that do not apply are `warnings`.
bool LoadCameraConfig(const std::string& path, std::vector<CameraConfig>* cameras,
                      std::vector<std::string>* warnings, std::string* error);

}  // namespace camera
