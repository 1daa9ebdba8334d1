// Recording commands (QvRecordingCommand) reaching the archive in the real
// core, posted as mqtt.so would, with the looped demo clip as the camera:
// "off" closes the segment and nothing more is written, "on" starts a new
// segment that plays; commands the archive cannot act on change nothing
// and cost one log line.
#include <qvserver/qvcommand.h>
#include <qvserver/qvframe.h>

#include <cstring>
#include <filesystem>

#include "tests/recording/recording_fixture.h"

namespace qvrec {
namespace {

QvRecordingCommand Command(const std::string& camera, uint32_t action, uint32_t sequence) {
  QvRecordingCommand c;
  std::memset(&c, 0, sizeof c);
  c.magic = QV_RECORDING_COMMAND_MAGIC;
  c.version = QV_COMMAND_VERSION;
  c.size = sizeof c;
  c.action = action;
  c.sequence = sequence;
  c.time = 1700000000;
  std::snprintf(c.camera, sizeof c.camera, "%s", camera.c_str());
  std::snprintf(c.origin, sizeof c.origin, "mqtt");
  return c;
}

class CommandTest : public RecordingTest {
 protected:
  void Post(const void* data, uint32_t length) {
    ASSERT_EQ(
        qvh_post_event(h, PROBE_ID, QV_COMMAND_SELECT, QV_RECORDING_COMMAND_TYPE, data, length),
        POST_ACCEPTED);
  }
  void Post(const QvRecordingCommand& c) { Post(&c, sizeof c); }

  // Frames the camera has posted so far.
  size_t FramesPosted() {
    size_t frames = 0;
    for (size_t i = 0, n = qvh_post_count(h); i < n; ++i) {
      qvh_post_record r;
      if (qvh_post_at(h, i, &r) && r.type == QV_FRAME_TYPE) ++frames;
    }
    return frames;
  }

  // Bytes of every file below the root, and how many are still open.
  struct Disk {
    uintmax_t bytes = 0;
    size_t open = 0;
  };
  Disk OnDisk() const {
    Disk d;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root(), ec)) {
      if (!entry.is_regular_file(ec)) continue;
      d.bytes += entry.file_size(ec);
      if (entry.path().extension() == ".part") ++d.open;
    }
    return d;
  }
};

// off, on (twice: the second changes nothing), off: each "off" closes the
// open segment, nothing is written in between, and "on" records again from
// a key frame into a segment that plays.
TEST_F(CommandTest, OffClosesTheSegmentAndOnRecordsAgain) {
  Start("[demo]\nurl = " + DemoClip() + "\n", ArchiveConf(3600));
  ASSERT_TRUE(WaitFor([&] { return OnDisk().open == 1 && OnDisk().bytes > 50000; }, 30s)) << Log();

  Post(Command("demo", QV_RECORDING_OFF, 1));
  ASSERT_TRUE(WaitFor([&] { return Segments().size() == 1; }, 20s)) << Log();
  EXPECT_EQ(LogCount("camera demo: recording paused by command (mqtt, command 1)"), 1) << Log();
  EXPECT_EQ(OnDisk().open, 0u);
  // About 3 s of the camera's frames (video and audio, a key frame every
  // second): not a byte more on the disk.
  const Disk paused = OnDisk();
  const size_t posted = FramesPosted();
  ASSERT_TRUE(WaitFor([&] { return FramesPosted() >= posted + 220; }, 30s)) << Log();
  EXPECT_EQ(OnDisk().bytes, paused.bytes);
  EXPECT_EQ(OnDisk().open, 0u);
  EXPECT_EQ(Segments().size(), 1u);

  Post(Command("demo", QV_RECORDING_ON, 2));
  ASSERT_TRUE(WaitFor([&] { return OnDisk().open == 1 && OnDisk().bytes > paused.bytes; }, 20s))
      << Log();
  Post(Command("demo", QV_RECORDING_ON, 3));  // already on: no cut, no line
  ASSERT_TRUE(WaitFor([&] { return FramesPosted() >= posted + 400; }, 30s)) << Log();
  Post(Command("demo", QV_RECORDING_OFF, 4));
  ASSERT_TRUE(WaitFor([&] { return Segments().size() == 2; }, 20s)) << Log();
  Stop();

  EXPECT_EQ(LogCount("camera demo: recording resumed by command (mqtt, command 2)"), 1) << Log();
  EXPECT_EQ(LogCount("resumed by command"), 1) << Log();
  EXPECT_EQ(LogCount("paused by command"), 2) << Log();
  EXPECT_NE(Log().find("frames received while recording was off"), std::string::npos) << Log();
  const std::vector<SegmentEvent> segments = Segments();
  ASSERT_EQ(segments.size(), 2u);
  // The second starts after the pause: at least the 3 s of frames not recorded.
  const int64_t firstEndUs = segments[0].startTimeUs + int64_t{segments[0].durationMs} * 1000;
  EXPECT_GE(segments[1].startTimeUs - firstEndUs, 2000000) << Log();
  EXPECT_GE(segments[1].frames, 25u);
  CheckSegments("h264", 640, 360);
  EXPECT_EQ(ProbeFile(segments[1].path).audioCodec, "aac");
}

// Commands the archive cannot act on: none of them pauses the camera (the
// valid "off" that follows is the change), malformed ones cost one line in
// all, an unknown camera one line however often it is named. A camera known
// only from its "camera down" event can be paused.
TEST_F(CommandTest, IgnoresWhatItCannotActOn) {
  Start("[demo]\nurl = " + DemoClip() + "\n[gone]\nurl = rtsp://127.0.0.1:1/x\n",
        ArchiveConf(3600));
  ASSERT_TRUE(WaitFor([&] { return OnDisk().open == 1; }, 30s)) << Log();
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const CameraEvent& e : CameraEvents())
          if (e.camera == "gone" && e.state == QV_CAMERA_DOWN) return true;
        return false;
      },
      30s))
      << Log();

  struct Bad {
    const char* what;
    void (*spoil)(QvRecordingCommand*);
    uint32_t length;
  };
  const Bad bads[] = {
      {"short", [](QvRecordingCommand*) {}, sizeof(QvRecordingCommand) - 1},
      {"magic", [](QvRecordingCommand* c) { c->magic ^= 1; }, sizeof(QvRecordingCommand)},
      {"major version", [](QvRecordingCommand* c) { c->version = 2 << 8; },
       sizeof(QvRecordingCommand)},
      {"size past the payload", [](QvRecordingCommand* c) { c->size = 200; },
       sizeof(QvRecordingCommand)},
      {"action", [](QvRecordingCommand* c) { c->action = 3; }, sizeof(QvRecordingCommand)},
      {"unterminated camera", [](QvRecordingCommand* c) { std::memset(c->camera, 'd', 64); },
       sizeof(QvRecordingCommand)},
      {"camera not a name", [](QvRecordingCommand* c) { std::strcpy(c->camera, "../demo"); },
       sizeof(QvRecordingCommand)},
  };
  uint32_t sequence = 0;
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.what);
    QvRecordingCommand c = Command("demo", QV_RECORDING_OFF, ++sequence);
    bad.spoil(&c);
    Post(&c, bad.length);
  }
  Post(Command("nosuch", QV_RECORDING_OFF, ++sequence));
  Post(Command("nosuch", QV_RECORDING_ON, ++sequence));
  Post(Command("gone", QV_RECORDING_OFF, ++sequence));
  Post(Command("demo", QV_RECORDING_OFF, ++sequence));
  ASSERT_TRUE(
      WaitFor([&] { return LogCount("camera demo: recording paused by command") == 1; }, 20s))
      << Log();
  ASSERT_TRUE(WaitFor([&] { return Segments().size() == 1; }, 20s)) << Log();
  Stop();

  EXPECT_EQ(LogCount("a recording command from sender"), 1) << Log();
  EXPECT_EQ(LogCount("for camera nosuch from mqtt ignored: the archive knows no such camera"), 1)
      << Log();
  EXPECT_EQ(LogCount("camera gone: recording paused by command"), 1) << Log();
  EXPECT_EQ(LogCount("by command"), 2) << Log();
  CheckSegments("h264", 640, 360);
}

}  // namespace
}  // namespace qvrec
