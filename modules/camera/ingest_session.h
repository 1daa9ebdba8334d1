// One connection to a camera: libavformat's input, the streams the camera
// forwards (its first video stream, and its first audio stream unless audio
// is off), and the frames made from the packets it reads.
//
// A frame is one whole access unit. libavformat hands most inputs over that
// way; its RTSP input hands H.264 and H.265 over in pieces where the camera
// sends parameter sets or slices in RTP packets of their own, and leaves the
// first piece without a time. There the pieces are joined by what they
// hold: parameter sets and SEI go with the picture after them, a picture's
// later slices with its first, and a frame is complete when the next
// picture's first slice arrives. A first frame without a time is given the
// one before the next frame's. Files are played at their own pace (as a
// camera would send them) and looped, with timestamps that run on.
//
// Lives on its camera's capture thread; only `stop` is shared (Close sets
// it, and FFmpeg's interrupt callback and the file pacing watch it).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "modules/camera/camera_config.h"
#include "modules/camera/frame_queue.h"
#include "modules/common/sync.h"

struct AVFormatContext;
struct AVPacket;

namespace camera {

class IngestSession {
 public:
  // `sequence` is the camera's frame counter, carried from session to session.
  IngestSession(const CameraConfig& config, qvm::StopSignal* stop, uint32_t session,
                uint32_t* sequence);
  ~IngestSession();
  IngestSession(const IngestSession&) = delete;
  IngestSession& operator=(const IngestSession&) = delete;

  // Connects and picks the streams. False with `reason` (empty when stopped).
  bool Open(std::string* reason);
  // What the camera sends: "H.264 1920x1080 25 fps, AAC 48000 Hz 2 ch".
  std::string Describe() const;
  // The next whole frame. False when the session has ended, with `reason`
  // (empty when stopped).
  bool Next(Frame* frame, std::string* reason);

  uint64_t bytesReceived() const { return receivedBytes; }

 private:
  // A frame being joined from several packets.
  struct Pending {
    std::vector<uint8_t> data;
    bool key = false;
    bool timed = false;  // pts and dts are known
    int64_t pts = 0, dts = 0, duration = 0;
    int64_t arrivalUs = 0;
  };
  struct Untimed {
    std::vector<uint8_t> data;
    bool key = false;
    int64_t arrivalUs = 0;
  };
  // Arrival-timed video (MJPEG over HTTP) is put on a grid of the camera's
  // own frame interval (the median of its last gaps): every frame a whole
  // number of intervals after the last, never fewer than one. Frames that
  // arrive bunched would otherwise be a few microseconds apart, which
  // players and tools that assume a frame rate take for a broken stream.
  struct Grid {
    std::deque<int64_t> gaps;  // microseconds between the last arrivals
    int64_t intervalUs = 0;
    int64_t anchorTs = 0, anchorArrivalUs = 0;
    int64_t step = 0;  // intervals after the anchor of the last frame
  };
  struct Stream {
    int avIndex = -1;
    uint32_t index = 0;   // streamIndex in the frames
    uint32_t codec = 0;   // QV_CODEC_*
    int timeBaseNum = 1;  // the frames' time base
    int timeBaseDen = 1;
    uint32_t width = 0, height = 0, sampleRate = 0, channels = 0;
    uint32_t frameRateNum = 0, frameRateDen = 0;
    std::vector<uint8_t> parameters;
    bool parametersSent = false;
    bool parametersChanged = false;
    bool joinSlices = false;      // RTSP H.264/H.265: one frame from several packets
    int64_t lastDts = INT64_MIN;  // the frames' time base
    int64_t lastArrivalUs = 0;
    Pending pending;
    std::vector<uint8_t> prefix;  // parameter sets and SEI, for the next picture
    bool prefixKey = false;
    std::vector<Untimed> untimed;  // whole first frames waiting for a time
    Grid grid;
  };

  static int Interrupt(void* opaque);
  bool Read(std::string* reason);  // the next packet of a forwarded stream, into packet
  void Timestamps(Stream& stream, int64_t arrivalUs, int64_t* pts, int64_t* dts);
  bool PaceFile(const Stream& stream, int64_t dts);
  int64_t GridTime(Stream& stream, int64_t arrivalUs);
  // One frame's length in the stream's time base (the packet's, or from the frame rate).
  int64_t FrameTicks(const Stream& stream) const;
  // Gives the untimed frames the times just before `nextDts`.
  void EmitUntimed(Stream& stream, int64_t nextDts);
  // RTSP H.264/H.265: adds the packet to the frame it belongs to; a frame is
  // emitted when the next picture's first slice arrives.
  void Join(Stream& stream, bool key, bool untimed, int64_t arrivalUs);
  void Emit(Stream& stream, const uint8_t* data, size_t size, int64_t pts, int64_t dts,
            int64_t duration, bool key, int64_t arrivalUs);
  Stream* Find(int avIndex);

  const CameraConfig& config;
  qvm::StopSignal* const stop;
  const uint32_t session;
  uint32_t* const sequence;
  AVFormatContext* input = nullptr;
  AVPacket* packet = nullptr;
  std::vector<Stream> streams;
  std::deque<Frame> ready;  // whole frames not yet returned, oldest first
  bool file = false;
  bool arrivalTimes = false;  // the input has no timestamps: frames are timed on arrival
  bool firstFrame = true;
  std::chrono::steady_clock::time_point deadline;  // Interrupt gives up after it
  int64_t startUs = 0;                             // wall clock at Open
  // Files: the pace and the loop.
  std::chrono::steady_clock::time_point paceStart;
  int64_t paceBaseUs = INT64_MIN;  // the first frame's dts in microseconds
  int64_t loopOffsetUs = 0;        // added to every timestamp in the current lap
  int64_t clipStartUs = INT64_MIN, clipEndUs = INT64_MIN;  // of one lap, raw
  uint64_t receivedBytes = 0;
};

}  // namespace camera
