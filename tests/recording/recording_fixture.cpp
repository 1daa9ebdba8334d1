#include "tests/recording/recording_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tests/recording/stop_report.h"

namespace qvrec {

RecordingTest::RecordingTest() {
  // The modules' lines at info: debug lines would count against their rate
  // limit and could crowd out the lines the tests look for.
  unsetenv("QV_LOG");
  mkdir(root().c_str(), 0755);
}

RecordingTest::~RecordingTest() {
  if (started) Stop();
  if (h != nullptr) qvh_destroy(h);
  capture.reset();
}

std::string RecordingTest::ArchiveConf(int segmentSeconds, const std::string& extra) const {
  return "root = " + root() + "\nsegment_seconds = " + std::to_string(segmentSeconds) + "\n" +
         (extra.empty() ? "keep_days = 0\nmax_bytes = 0\nmin_free = 0\n" : extra);
}

void RecordingTest::Start(const std::string& cameraConf, const std::string& archiveConf) {
  capture = std::make_unique<StderrCapture>();
  h = qvh_create();
  ASSERT_NE(h, nullptr);
  const std::string conf = std::string(qvh_directory(h)) + "/conf.d";
  mkdir(conf.c_str(), 0755);
  WriteText(conf + "/camera.conf", cameraConf);
  WriteText(conf + "/archive.conf", archiveConf);
  ASSERT_EQ(qvh_add_module(h, CameraModule().c_str()), 0);
  ASSERT_EQ(qvh_add_module(h, ArchiveModule().c_str()), 0);
  qvh_probe_config config;
  std::memset(&config, 0, sizeof config);
  config.id = PROBE_ID;
  config.masks[3] = QV_CAMERA_STATE_KEY | QV_SEGMENT_CLOSED_KEY;
  config.accept_write = 1;
  probe = qvh_add_probe(h, &config);
  ASSERT_GE(probe, 0);
  ASSERT_EQ(qvh_start(h), 0);
  started = true;
}

void RecordingTest::Stop() {
  if (!started) return;
  started = false;
  const qvh_report* report = qvh_stop(h);
  ASSERT_NE(report, nullptr);
  qvrec::ExpectNothingLeftBehind(*report);
}

std::vector<CameraEvent> RecordingTest::CameraEvents() {
  std::vector<CameraEvent> events;
  for (size_t i = 0, n = qvh_received_count(h, probe); i < n; ++i) {
    qvh_received r;
    if (!qvh_received_at(h, probe, i, &r) || r.type != QV_CAMERA_STATE_TYPE) continue;
    EXPECT_EQ(r.sender, QV_CAMERA_MODULE_ID);
    const QvCameraStateEvent* e = qv_camera_state_check(r.data, r.length);
    if (e == nullptr) {
      ADD_FAILURE() << "a camera state event that does not check";
      continue;
    }
    events.push_back(CameraEvent{e->state, e->session, e->camera, e->url, e->reason});
  }
  return events;
}

std::vector<SegmentEvent> RecordingTest::Segments() {
  std::vector<SegmentEvent> events;
  for (size_t i = 0, n = qvh_received_count(h, probe); i < n; ++i) {
    qvh_received r;
    if (!qvh_received_at(h, probe, i, &r) || r.type != QV_SEGMENT_CLOSED_TYPE) continue;
    EXPECT_EQ(r.sender, QV_ARCHIVE_MODULE_ID);
    const QvSegmentEvent* e = qv_segment_check(r.data, r.length);
    if (e == nullptr) {
      ADD_FAILURE() << "a segment event that does not check";
      continue;
    }
    events.push_back(SegmentEvent{e->camera, qv_segment_path(e), e->startTime, e->startTimeUs,
                                  e->bytes, e->durationMs, e->frames, e->session, e->flags});
  }
  return events;
}

uint32_t RecordingTest::FramesRecorded() {
  uint32_t frames = 0;
  for (const SegmentEvent& s : Segments()) frames += s.frames;
  return frames;
}

void RecordingTest::CheckSegments(const std::string& codec, int width, int height, bool lossy) {
  for (const SegmentEvent& s : Segments()) {
    SCOPED_TRACE(s.path);
    struct stat st;
    ASSERT_EQ(stat(s.path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), s.bytes);
    EXPECT_EQ(s.path.rfind(root() + "/" + s.camera + "/", 0), 0u);
    Probed p = ProbeFile(s.path);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.videoCodec, codec);
    EXPECT_EQ(p.width, width);
    EXPECT_EQ(p.height, height);
    EXPECT_EQ(static_cast<uint32_t>(p.videoPackets), s.frames);
    EXPECT_NEAR(p.videoDuration * 1000, s.durationMs, 2);
    // Over a lossy transport a lost packet damages its frame, and the file
    // holds what arrived: the decoder's complaint is the camera's, not ours.
    if (!lossy) {
      EXPECT_EQ(DecodeErrors(s.path), "");
    }
  }
}

}  // namespace qvrec
