// One segment being written: a fragmented MP4 (libavformat's mp4 muxer with
// an empty moov and a fragment per key frame) whose bytes the muxer hands to
// this object instead of to a file. Each fragment reaches the file in one
// positioned write, followed by fdatasync, so that a kill or a power cut
// leaves the .part file ending at a whole fragment; a failed write is cut
// back to the last whole fragment. Finish writes the rest and gives the
// file its final name.
//
// Used by one recorder's writer thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/archive/latency.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVPacket;

namespace archive {

// What the muxer needs to know of a stream, from the frames' headers.
struct StreamFormat {
  uint32_t codec = 0;  // QV_CODEC_*
  int timeBaseNum = 1, timeBaseDen = 1;
  uint32_t width = 0, height = 0, sampleRate = 0, channels = 0;
  uint32_t frameRateNum = 0, frameRateDen = 0;
  std::vector<uint8_t> parameters;
};

class SegmentFile {
 public:
  SegmentFile() = default;
  ~SegmentFile();  // an unfinished segment is abandoned
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;

  // Creates `path`.part and writes the file's header. `allIntra`: every
  // frame of the first stream is a key frame (MJPEG), so fragments are cut
  // every second instead. False with errno-style `error` and the reason.
  bool Open(const std::string& path, const std::vector<StreamFormat>& streams, bool allIntra,
            int* error, std::string* why);

  // One frame of stream `index`, its times in that stream's time base and
  // relative to the segment's start. Writes a fragment when the muxer has
  // completed one; the latencies of the frames in it go to `toFile`.
  bool Write(int index, const uint8_t* data, size_t size, int64_t pts, int64_t dts,
             int64_t duration, bool key, int64_t receivedUs, LatencyHistogram* toFile, int* error,
             std::string* why);

  // Writes the last fragment and the index, syncs and renames. False when a
  // write failed: the file then ends at its last whole fragment (kept, under
  // its final name, when it holds one).
  bool Finish(LatencyHistogram* toFile, int* error, std::string* why);
  // After a failed Open, Write or Finish: keeps the whole fragments under
  // the final name, or removes the file when there is none. True when kept.
  bool Abandon();

  const std::string& path() const { return filePath; }
  uint64_t bytes() const { return written; }                  // bytes in the file so far
  bool holdsFrames() const { return written > headerBytes; }  // a fragment is in the file
  bool open() const { return fd >= 0; }

 private:
  static int Take(void* opaque, uint8_t* data, int size);
  bool Flush(LatencyHistogram* toFile, int* error, std::string* why);
  void Release();

  std::string filePath, partPath;
  int fd = -1;
  AVFormatContext* muxer = nullptr;
  AVPacket* packet = nullptr;
  std::vector<uint8_t> pending;           // bytes the muxer gave that are not in the file yet
  std::vector<int64_t> arrivals;          // receivedUs of the frames not yet in the file
  uint64_t written = 0;                   // bytes in the file, all of them whole boxes
  uint64_t headerBytes = 0;               // ftyp + moov: a file of only these holds no frame
  std::vector<int64_t> lastDts;           // per stream, in the muxer's time base
  std::vector<AVRational> inputTimeBase;  // per stream: the frames' time base
};

}  // namespace archive
