// The camera and archive modules in the real core (the harness, in this
// process), with a probe that receives their events, configuration written
// into the core's conf.d/, recordings under a temporary root, and the
// modules' log lines captured from standard error.
#pragma once

#include <gtest/gtest.h>
#include <qvserver/qvharness.h>
#include <qvserver/qvrecording.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/recording/peers.h"

namespace qvrec {

struct CameraEvent {
  uint32_t state = 0;
  uint32_t session = 0;
  std::string camera, url, reason;
};

struct SegmentEvent {
  std::string camera, path;
  int64_t startTime = 0, startTimeUs = 0;
  uint64_t bytes = 0;
  uint32_t durationMs = 0, frames = 0, session = 0, flags = 0;
};

class RecordingTest : public ::testing::Test {
 protected:
  static constexpr uint32_t PROBE_ID = 0x00525054;  // "TPR"

  RecordingTest();
  ~RecordingTest() override;

  std::string root() const { return workDir / "recordings"; }
  std::string work(const std::string& name) const { return workDir / name; }
  // "root = ..., segment_seconds = N" and no retention unless `extra` sets it.
  std::string ArchiveConf(int segmentSeconds, const std::string& extra = "") const;

  // Writes conf.d/ and starts the core with both modules and the probe.
  void Start(const std::string& cameraConf, const std::string& archiveConf);
  // Stops the core; every frame must have been let go of and every call returned.
  void Stop();

  std::vector<CameraEvent> CameraEvents();
  std::vector<SegmentEvent> Segments();
  uint32_t FramesRecorded();
  std::string Log() const { return capture->Text(); }
  int LogCount(const std::string& needle) const { return capture->Count(needle); }

  // Every closed segment: its file as the event says, ffprobe's codec and
  // size, its frames, and a clean decode.
  void CheckSegments(const std::string& codec, int width, int height, bool lossy = false);

  TempDir workDir;
  qvh_harness* h = nullptr;
  int probe = -1;
  bool started = false;
  std::unique_ptr<StderrCapture> capture;
};

}  // namespace qvrec
