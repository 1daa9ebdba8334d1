// framesource and recorder on a real core: a stream opening from recorder
// starts framesource's Read call thread, frames travel paced and retained,
// recorder writes and releases them; cancelling, closing and throttling.
#include <tinyxml.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus/payload_memory.h"
#include "qvsample/video_frame.h"
#include "tests/examples/examples_fixture.h"
#include "tests/support/core_test_access.h"

namespace {

struct Frame {
  VideoFrameHeader header;
  bool pixelsIntact;
};

// The whole frames in a recording; a partial frame at the end (still being
// written) is left out. Waits that poll a growing file look at headers only.
std::vector<Frame> ReadRecording(const std::string& path, bool checkPixels = true) {
  std::string bytes = qvtest::ReadFile(path);
  std::vector<Frame> frames;
  for (size_t at = 0; at + VIDEO_FRAME_SIZE <= bytes.size(); at += VIDEO_FRAME_SIZE) {
    const auto* frame = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    Frame f;
    std::memcpy(&f.header, frame, sizeof f.header);
    f.pixelsIntact = checkPixels && video_frame_pixels_intact(frame, f.header.sequence) != 0;
    frames.push_back(f);
  }
  return frames;
}

// Every frame of one stream, numbered from 0 without a gap, whole, in time order.
void ExpectOrderedAndIntact(const std::vector<Frame>& frames) {
  ASSERT_FALSE(frames.empty());
  const uint32_t key = frames[0].header.streamKey;
  EXPECT_NE(key, 0u);
  for (size_t i = 0; i < frames.size(); ++i) {
    const VideoFrameHeader& h = frames[i].header;
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(h.magic, VIDEO_FRAME_MAGIC);
    EXPECT_EQ(h.length, VIDEO_FRAME_SIZE);
    EXPECT_EQ(h.streamKey, key);
    ASSERT_EQ(h.sequence, i);
    EXPECT_TRUE(frames[i].pixelsIntact);
    if (i > 0) {
      EXPECT_GE(h.timestampUs, frames[i - 1].header.timestampUs);
    }
  }
}

class FramesTest : public ExamplesFixture {
 protected:
  FramesTest() {
    AddSample("framesource");
    AddSample("recorder");
    recording = dir.path() + "/frames.qvf";
    SetEnv("QV_RECORDER_FILE", recording);
    SetEnv("QV_FRAMESOURCE_FPS", "200");
    SetEnv("QV_FRAMESOURCE_THROTTLED_FPS", "20");
  }
  bool WaitForFrames(size_t count) {
    return qvtest::WaitUntil([&] { return ReadRecording(recording, false).size() >= count; });
  }
  void PostMemoryDocument(int throttling) {
    TiXmlDocument doc;
    doc.InsertEndChild(TiXmlDeclaration());
    TiXmlElement root("Quor");
    TiXmlElement memory("Memory");
    memory.SetAttribute("ID", static_cast<int>(CORE_ID));
    memory.SetAttribute("Throttling", throttling);
    memory.SetAttribute("Time", 1700000000);
    root.InsertEndChild(memory);
    doc.InsertEndChild(root);
    CoreTestAccess::BusOf(*core).PostDocument(doc, EVENT_SELECT_2);
  }

  std::string recording;
};

TEST_F(FramesTest, EveryFrameArrivesInOrderIntactAndIsReleased) {
  SetEnv("QV_RECORDER_FRAMES", "40");
  Start();
  ASSERT_TRUE(WaitForFrames(40));
  // After 40 frames recorder cancels the stream: framesource's next post is
  // refused and its Read call thread ends.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return CoreTestAccess::RegisteredWaiters(*core) == 0; }));
  // Nothing is held or alive once the last frame is written: recorder
  // released every frame it retained, while the core still runs.
  EXPECT_TRUE(qvtest::WaitUntil(
      [&] { return CoreTestAccess::HeldBuffers(*core) == 0 && LivePayloadCopies() == baseline; }));
  auto frames = ReadRecording(recording);
  // A frame already queued when the stream was cancelled is still delivered.
  EXPECT_LE(frames.size(), 41u);
  ExpectOrderedAndIntact(frames);
  for (const Frame& f : frames) EXPECT_EQ(f.header.flags, 0u);

  Stop();
  EXPECT_EQ(ReadRecording(recording).size(), frames.size());
  EXPECT_EQ(LivePayloadCopies(), baseline);
}

TEST_F(FramesTest, StopInTheMiddleOfAStreamDrainsAndEndsTheSource) {
  SetEnv("QV_RECORDER_FRAMES", "0");  // until Close
  Start();
  ASSERT_TRUE(WaitForFrames(5));
  qvtest::LogCapture log;
  Stop();
  // framesource's Read returned when recorder cancelled the stream at Close
  // and framesource was closed, so no library had to be left loaded.
  for (const auto& [level, text] : log.Entries())
    EXPECT_EQ(text.find("still running a call"), std::string::npos) << text;
  ExpectOrderedAndIntact(ReadRecording(recording));
  EXPECT_EQ(LivePayloadCopies(), baseline);
}

TEST_F(FramesTest, ThrottlingLowersTheFrameRateUntilItEnds) {
  SetEnv("QV_RECORDER_FRAMES", "0");
  Start();
  ASSERT_TRUE(WaitForFrames(3));
  auto throttledFrom = [&](size_t from) {
    auto frames = ReadRecording(recording, false);
    for (size_t i = from; i < frames.size(); ++i)
      if (frames[i].header.flags & VIDEO_FRAME_THROTTLED) return i;
    return size_t{0};
  };

  PostMemoryDocument(1);
  size_t first = 0;
  ASSERT_TRUE(qvtest::WaitUntil([&] { return (first = throttledFrom(0)) != 0; }));
  EXPECT_EQ(ReadRecording(recording)[first].header.intervalMs, 50u);  // 20 per second

  PostMemoryDocument(0);
  size_t back = 0;
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    auto frames = ReadRecording(recording, false);
    for (size_t i = first + 1; i < frames.size(); ++i)
      if (!(frames[i].header.flags & VIDEO_FRAME_THROTTLED)) return (back = i) != 0;
    return false;
  }));
  EXPECT_EQ(ReadRecording(recording)[back].header.intervalMs, 5u);  // 200 per second

  Stop();
  ExpectOrderedAndIntact(ReadRecording(recording));
  EXPECT_EQ(LivePayloadCopies(), baseline);
}

}  // namespace
