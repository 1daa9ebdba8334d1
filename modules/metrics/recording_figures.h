// The camera and archive figures, counted from the events those modules
// post: frames (<qvserver/qvframe.h>), camera state and closed segments
// (<qvserver/qvrecording.h>). Any module may post these types, so a figure
// is kept per camera name, whoever sent it.
//
// Threads: the Count* functions run in Write, on the core's dispatcher, and
// only look up the camera and add under mu; Take runs on the HTTP server's
// thread and copies under mu. Neither calls out while holding it.
//
// Bounds: at most MAX_CAMERAS names are kept (a name can come from any
// module); events of further names, and payloads that fail their format
// check, are only counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/common/sync.h"

namespace metrics {

struct CameraFigures {
  uint64_t videoFrames = 0;
  uint64_t audioFrames = 0;
  uint64_t frameBytes = 0;  // access units, without the header and parameters
  uint32_t state = 0;       // 0 before the first state event, else QV_CAMERA_UP or _DOWN
  int64_t stateTime = 0;    // of the last change, seconds since 1970
  uint64_t ups = 0;         // "camera up" events
  uint64_t segments = 0;
  uint64_t segmentsCutShort = 0;
  uint64_t segmentBytes = 0;
  uint64_t recordedFrames = 0;
  uint64_t recordedMs = 0;
  int64_t lastSegmentEndUs = 0;  // 0 before the first segment
};

struct RecordingSnapshot {
  // By label (the name made valid UTF-8), in order.
  std::vector<std::pair<std::string, CameraFigures>> cameras;
  uint64_t malformed = 0;  // payloads that failed their check
  uint64_t untracked = 0;  // events of names past MAX_CAMERAS
};

class RecordingFigures {
 public:
  static constexpr size_t MAX_CAMERAS = 1024;

  // One event's payload, as Write received it.
  void CountFrame(const void* data, uint32_t length) EXCLUDES(mu);
  void CountCameraState(const void* data, uint32_t length) EXCLUDES(mu);
  void CountSegment(const void* data, uint32_t length) EXCLUDES(mu);

  RecordingSnapshot Take() const EXCLUDES(mu);

 private:
  // The figures of camera `name`, or nullptr past MAX_CAMERAS.
  CameraFigures* Find(std::string_view name) REQUIRES(mu);

  mutable qvm::Mutex mu;
  // Label -> figures. Names that differ only in bytes that are not UTF-8
  // share one label, and so one set of figures: no duplicate series.
  std::map<std::string, CameraFigures> byLabel GUARDED_BY(mu);
  // Name as sent -> its entry in byLabel (map nodes do not move).
  std::map<std::string, CameraFigures*, std::less<>> byName GUARDED_BY(mu);
  uint64_t malformed GUARDED_BY(mu) = 0;
  uint64_t untracked GUARDED_BY(mu) = 0;
};

}  // namespace metrics
