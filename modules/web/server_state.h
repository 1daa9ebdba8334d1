// What the console knows from the bus: the status document the core posts
// at start (modules, versions, open results), each camera's state from its
// up/down events and the format of its latest frame. Write (the dispatcher)
// and IOCTL update it under `mu` with short copies; the HTTP threads read
// snapshots. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "modules/common/sync.h"

namespace web {

struct ModuleEntry {
  std::string fileName, version;
  int64_t id = 0, openCode = 0, loadMs = -1, openMs = -1;
};

struct StatusDocument {
  bool received = false;
  int64_t receivedAt = 0;  // wall clock, seconds: the core's start, near enough
  std::string coreVersion, executable;
  std::vector<ModuleEntry> modules;
};

struct CameraState {
  bool known = false;  // an up or down event was seen
  bool up = false;
  int64_t since = 0;  // seconds since 1970
  uint32_t session = 0;
  std::string reason, url;
  // From the frames.
  uint32_t codec = 0, width = 0, height = 0;
  int64_t lastFrameUs = 0;
};

// Parses the core's status document; false when it is not one.
bool ParseStatusDocument(const char* text, size_t length, StatusDocument* out);

class ServerState {
 public:
  void SetStatus(StatusDocument doc) EXCLUDES(mu);
  void CameraEvent(const void* data, uint32_t length) EXCLUDES(mu);
  // From a checked frame header's fields.
  void Frame(const char* camera, uint32_t codec, uint32_t width, uint32_t height,
             int64_t receivedUs) EXCLUDES(mu);

  StatusDocument Status() EXCLUDES(mu);
  std::map<std::string, CameraState> Cameras() EXCLUDES(mu);

  static constexpr size_t MAX_CAMERAS = 1024;

 private:
  qvm::Mutex mu;
  StatusDocument status GUARDED_BY(mu);
  std::map<std::string, CameraState> cameras GUARDED_BY(mu);
};

}  // namespace web
