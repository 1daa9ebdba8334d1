// One camera's recording: a queue that the dispatcher fills and a writer
// thread that turns the frames into segments.
//
// Write (the dispatcher) copies each frame into the queue and returns; it
// never waits for the disk. The copy, rather than a hold on the core's
// buffer, keeps a slow or full disk away from the camera's other receivers:
// a hold would pace the camera's stream, and with it every live view and
// detector, to the speed of this disk. The queue is bounded; when it is
// full, frames are dropped up to the next key frame, and the segment is cut
// there.
//
// The writer thread (started with the first frame, joined at Close):
//  - starts a segment at a key frame of the camera's first stream, once it
//    knows every stream's parameters (waiting at most 1 s for them), and
//    cuts the next one at the first such key frame after segment_seconds;
//    a new session, a gap or new codec parameters cut at once;
//  - holds back one frame per stream, so that every frame is written with
//    its real duration (the next frame's dts minus its own) and segments
//    add up to the time recorded;
//  - closes a segment after IDLE_CLOSE without frames;
//  - on a write error gives the segment up at its last whole fragment,
//    drops frames, and tries a new segment every RETRY_INTERVAL;
//  - posts a QvSegmentEvent for every closed segment and tells retention;
//  - while paused by a command, closes its segment where the pause falls in
//    the queue and writes nothing; after the resume it starts a segment at
//    the next key frame, as after a gap.
#pragma once

#include <qvserver/qvframe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/archive/archive_config.h"
#include "modules/archive/episodes.h"
#include "modules/archive/latency.h"
#include "modules/archive/retention.h"
#include "modules/archive/segment_file.h"
#include "modules/common/host.h"
#include "modules/common/sync.h"

namespace archive {

// What every recorder shares: settings, the bus, retention, the episodes
// and the bound on all queues together.
struct RecorderShared {
  ArchiveConfig config;
  const qvm::Host* host = nullptr;
  Retention* retention = nullptr;
  Episodes* episodes = nullptr;
  std::atomic<uint64_t> queuedBytes{0};  // in every recorder's queue
};

struct RecorderStats {
  uint64_t framesIn = 0, framesWritten = 0, framesDropped = 0, segments = 0;
  uint64_t framesPaused = 0;  // received while paused by a command, not recorded
  uint64_t bytesIn = 0;       // access-unit bytes of the frames received
  uint64_t bytesInFiles = 0;  // bytes of the segments closed
  LatencyHistogram toFile;    // arrival at the camera module to bytes in the file
  LatencyHistogram toMuxer;   // arrival to being handed to the muxer
};

class Recorder {
 public:
  static constexpr size_t MAX_QUEUED_BYTES = 32u << 20;     // one camera
  static constexpr uint64_t MAX_TOTAL_QUEUED = 256u << 20;  // all cameras

  Recorder(std::string camera, uint32_t sender, uint32_t streamKey, RecorderShared* shared);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The first frame's sender and stream own the camera name: another source
  // using the same name is not mixed into these files. Dispatcher only.
  bool Owns(uint32_t poster, uint32_t key) const { return poster == sender && key == streamKey; }
  // Copies a checked frame into the queue. Dispatcher only.
  void Enqueue(const QvFrameHeader& header, const void* payload, uint32_t length) EXCLUDES(mu);
  // Recording off (true) or on again. Frames are no longer queued from the
  // pause on; the writer closes the segment once it reaches the pause in
  // its queue, so every frame that came before it is still recorded.
  // Dispatcher only.
  void SetPaused(bool paused) EXCLUDES(mu);

  void Start();
  // Lets the writer finish what is queued, close its segment and end.
  void Stop() EXCLUDES(mu);
  void Join();

  uint64_t openBytes() const { return bytesOpen.load(); }
  const std::string& camera() const { return cameraName; }
  // After Join.
  const RecorderStats& stats() const { return figures; }

 private:
  struct Item {
    std::unique_ptr<uint8_t[]> bytes;  // the payload, with FFmpeg's zeroed padding after it
    uint32_t length = 0;
    bool pause = false;  // no frame: the segment ends here (SetPaused)
    const QvFrameHeader& header() const {
      return *reinterpret_cast<const QvFrameHeader*>(bytes.get());
    }
    const uint8_t* data() const { return qv_frame_data(&header()); }
  };
  struct Stream {
    bool known = false;  // its parameters have come in this session
    bool adts = false;   // AAC behind ADTS headers: they are taken off, the config built
    StreamFormat format;
    int muxIndex = -1;                       // its stream in the open segment, or -1
    std::vector<uint8_t> segmentParameters;  // what the open segment was started with
    int64_t baseDts = 0;                     // the segment's start in this stream's time base
    int64_t lastDelta = 0;                   // the last frame duration seen
    int64_t endDts = 0;  // the end of its last frame written, relative to the segment
    bool holding = false;
    Item held;  // written when the next frame of the stream shows its duration
  };

  void Run();
  void Handle(Item&& item);
  bool StartsSegment(const QvFrameHeader& h) const {
    return h.streamIndex == 0 && (h.flags & QV_FRAME_KEY) != 0;
  }
  void Learn(const QvFrameHeader& h);
  bool AllKnown() const;
  void StartSegment();
  void Put(Item&& item);
  bool Emit(Stream& stream, const Item& item, int64_t duration);
  void EndSegment();
  void Failed(int error, const std::string& why);
  void PostClosed(const std::string& path, uint64_t bytes, bool cutShort);

  const std::string cameraName;
  const uint32_t sender, streamKey;
  RecorderShared* const shared;
  std::thread writer;
  std::atomic<uint64_t> bytesOpen{0};

  qvm::Mutex mu;
  qvm::CondVar ready{&mu};
  std::deque<Item> queue GUARDED_BY(mu);
  size_t queued GUARDED_BY(mu) = 0;  // bytes in queue
  bool stopping GUARDED_BY(mu) = false;
  // Dispatcher only.
  bool dropping = false;
  bool isPaused = false;
  std::chrono::steady_clock::time_point lastDropNote;
  std::atomic<uint64_t> droppedIn{0}, bytesDroppedIn{0};  // by Enqueue; read after Join
  std::atomic<uint64_t> pausedIn{0};                      // by Enqueue; read after Join

  // Writer thread only.
  uint32_t session = 0;
  uint32_t streamCount = 0;
  std::vector<Stream> streams;
  std::deque<Item> pending;  // from a key frame on, while parameters are missing
  std::unique_ptr<SegmentFile> segment;
  int64_t segmentStartUs = 0;  // wall clock of its first frame
  unsigned segmentSuffix = 0;
  uint32_t segmentFrames = 0;
  bool failing = false;
  std::chrono::steady_clock::time_point lastAttempt;
  std::chrono::steady_clock::time_point lastFrame;
  bool warnedG711 = false;
  bool warnedAac = false;
  RecorderStats figures;
};

}  // namespace archive
