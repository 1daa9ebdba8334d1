// One camera's live stream as fragmented MP4 for Media Source Extensions:
// FFmpeg's mp4 muxer, fed the camera's compressed video frames as they are
// (no decoding), writes an init segment (ftyp + moov) and then one fragment
// (moof + mdat) per frame, so a fragment leaves as soon as its frame came.
// Timestamps are rebased to the stream's first frame. One thread (the
// hub's) uses a muxer.
#pragma once

#include <cstdint>
#include <string>

struct AVFormatContext;
struct AVPacket;

namespace web {

class LiveMuxer {
 public:
  LiveMuxer() = default;
  ~LiveMuxer();
  LiveMuxer(const LiveMuxer&) = delete;
  LiveMuxer& operator=(const LiveMuxer&) = delete;

  // From a key frame's format: QV_CODEC_H264 or QV_CODEC_H265 with their
  // parameters. False with `why` for another codec or a refusal.
  bool Open(uint32_t codec, uint32_t width, uint32_t height, uint32_t timeBaseNum,
            uint32_t timeBaseDen, const uint8_t* parameters, size_t parametersSize,
            std::string* why);
  // One frame; its fragment into `fragment`. False when the muxer refuses it.
  bool Add(const uint8_t* data, size_t size, int64_t pts, int64_t dts, int64_t duration, bool key,
           std::string* fragment);

  const std::string& init() const { return initSegment; }
  // The MSE codec string: "avc1.64001f", "hev1.1.6.L93.B0".
  const std::string& codecString() const { return codec; }

 private:
  static int Take(void* opaque, const uint8_t* data, int size);

  AVFormatContext* muxer = nullptr;
  AVPacket* packet = nullptr;
  std::string out;  // what the muxer wrote since the last take
  std::string initSegment, codec;
  int timeBaseNum = 1, timeBaseDen = 1;
  int64_t base = INT64_MIN;     // first dts, in the frames' time base
  int64_t lastDts = INT64_MIN;  // in the muxer's time base
  int64_t lastDelta = 0;        // the frames' last dts step, for frames without a duration
  int64_t previousDts = INT64_MIN;
};

}  // namespace web
