/*
 * Routes the muxer's output through memory: libavformat calls Take, which appends to pending, and
 * Flush moves pending into the file at offset written. Open sends the header that way, Write the
 * frames and Finish the trailer, so Open has to succeed before the other two are called. written
 * grows only after a sync has succeeded, which makes it the point that Flush and Abandon cut the
 * file back to. A failure that leaves the descriptor open is settled by Abandon, called directly
 * or from the destructor.
 */
#include "modules/archive/segment_file.h"

#include <fcntl.h>
#include <qvserver/qvframe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

#include "modules/archive/segment_paths.h"
#include "modules/common/av_util.h"

namespace archive {
namespace {

constexpr int IO_BUFFER = 1 << 16;
// empty_moov writes the moov up front without samples, and default_base_moof counts data offsets
// from each fragment's own moof, so a file cut after a whole fragment can still be read.
constexpr const char* FRAGMENT_FLAGS = "+frag_keyframe+empty_moov+default_base_moof+frag_discont";
// No frag_keyframe here: when every frame is a key frame it would cost a pwrite and an fdatasync
// per frame, 25 a second at 25 frames/s.
constexpr const char* TIMED_FRAGMENT_FLAGS = "+empty_moov+default_base_moof+frag_discont";
constexpr const char* FRAGMENT_MICROSECONDS = "1000000";
// Samples per AAC frame (the core of HE-AAC too); the frames do not say.
constexpr int AAC_FRAME_SAMPLES = 1024;

// An unknown codec is not an error here; it is left to avformat_write_header in Open to refuse the
// stream.
AVCodecID CodecId(uint32_t codec) {
  switch (codec) {
    case QV_CODEC_H264:
      return AV_CODEC_ID_H264;
    case QV_CODEC_H265:
      return AV_CODEC_ID_HEVC;
    case QV_CODEC_MJPEG:
      return AV_CODEC_ID_MJPEG;
    case QV_CODEC_AAC:
      return AV_CODEC_ID_AAC;
    default:
      return AV_CODEC_ID_NONE;
  }
}

// Flush subtracts receivedUs from this, so the result is a latency only if both come from the same
// clock.
int64_t NowMicros() { return qvm::WallMicros(); }

// Cuts a file back to `size` after a failed write. If even that fails the
// file keeps a torn fragment at its end, which a player stops at and a
// restart's recovery cuts off.
void TruncateTo(int fd, uint64_t size) {
  int ignored = ftruncate(fd, static_cast<off_t>(size));
  (void)ignored;
}

}  // namespace

SegmentFile::~SegmentFile() {
  if (fd >= 0) Abandon();
  Release();
}

// avformat_free_context does not free a custom pb, so that goes first. The buffer is freed through
// pb because libavformat may have replaced the one Open allocated. Pointers end up null, so a
// second call does nothing.
void SegmentFile::Release() {
  if (muxer != nullptr) {
    if (muxer->pb != nullptr) {
      av_freep(&muxer->pb->buffer);
      avio_context_free(&muxer->pb);
    }
    avformat_free_context(muxer);
    muxer = nullptr;
  }
  av_packet_free(&packet);
}

// The bytes are copied because libavformat reuses its buffer. Always taking all of them means the
// muxer never sees a disk error; those come up in Flush alone.
int SegmentFile::Take(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<SegmentFile*>(opaque);
  self->pending.insert(self->pending.end(), data, data + size);
  return size;
}

bool SegmentFile::Flush(LatencyHistogram* toFile, int* error, std::string* why) {
  // Pushes out what is still in the 64 KiB I/O buffer; without this the end of a fragment would
  // stay behind.
  avio_flush(muxer->pb);
  // The usual case in the middle of a fragment: the muxer holds its frames back, the file is not
  // touched and arrivals keeps growing.
  if (pending.empty()) return true;
  size_t done = 0;
  while (done < pending.size()) {
    // A short write goes on where it stopped: with 100000 bytes pending and 60000 taken, the next
    // call writes 40000 at written + 60000.
    ssize_t n = pwrite(fd, pending.data() + done, pending.size() - done,
                       static_cast<off_t>(written + done));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is treated as a full disk, since retrying without progress could loop forever.
    if (n <= 0) {
      *error = n < 0 ? errno : ENOSPC;
      *why = std::string("cannot write ") + partPath + ": " + std::strerror(*error);
      // Cut back to the last whole fragment; the rest of this one is lost.
      TruncateTo(fd, written);
      pending.clear();
      arrivals.clear();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // EINVAL means that the descriptor does not support syncing at all; the write itself still
  // counts.
  if (fdatasync(fd) != 0 && errno != EINVAL) {
    *error = errno;
    *why = std::string("cannot sync ") + partPath + ": " + std::strerror(*error);
    TruncateTo(fd, written);
    pending.clear();
    arrivals.clear();
    return false;
  }
  written += pending.size();
  pending.clear();
  const int64_t now = NowMicros();
  if (toFile != nullptr)
    for (int64_t arrival : arrivals) toFile->Add(now - arrival);
  arrivals.clear();
  return true;
}

bool SegmentFile::Open(const std::string& path, const std::vector<StreamFormat>& streams,
                       bool allIntra, int* error, std::string* why) {
  filePath = path;
  partPath = path + PART_SUFFIX;
  *error = 0;
  // O_EXCL makes an existing .part fail with EEXIST instead of being overwritten.
  fd = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = errno;
    *why = "cannot create " + partPath + ": " + std::strerror(*error);
    return false;
  }
  // Syncing the file's data does not cover its directory entry, so the new name is made durable
  // separately.
  SyncDirectory(path.substr(0, path.rfind('/')));
  packet = av_packet_alloc();
  int result = avformat_alloc_output_context2(&muxer, nullptr, "mp4", nullptr);
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(IO_BUFFER));
  if (packet == nullptr || result < 0 || buffer == nullptr) {
    av_free(buffer);
    *error = ENOMEM;
    *why = "out of memory";
    return false;
  }
  // From here on pb owns the buffer. There is no seek callback, so the muxer cannot go back to
  // patch earlier bytes, and Take can simply append.
  muxer->pb = avio_alloc_context(buffer, IO_BUFFER, 1, this, nullptr, Take, nullptr);
  if (muxer->pb == nullptr) {
    av_free(buffer);
    *error = ENOMEM;
    *why = "out of memory";
    return false;
  }
  muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The times given already start at the segment's first key frame; the
  // muxer must not shift them by whichever stream's frame comes first.
  muxer->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  for (const StreamFormat& format : streams) {
    AVStream* st = avformat_new_stream(muxer, nullptr);
    if (st == nullptr) {
      *error = ENOMEM;
      *why = "out of memory";
      return false;
    }
    AVCodecParameters* par = st->codecpar;
    par->codec_id = CodecId(format.codec);
    par->codec_type = QV_CODEC_IS_AUDIO(format.codec) ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      par->width = static_cast<int>(format.width);
      par->height = static_cast<int>(format.height);
      if (format.frameRateNum > 0 && format.frameRateDen > 0)
        st->avg_frame_rate = AVRational{static_cast<int>(format.frameRateNum),
                                        static_cast<int>(format.frameRateDen)};
    } else {
      par->sample_rate = static_cast<int>(format.sampleRate);
      av_channel_layout_default(&par->ch_layout,
                                static_cast<int>(format.channels ? format.channels : 1));
      if (format.codec == QV_CODEC_AAC) par->frame_size = AAC_FRAME_SAMPLES;
    }
    if (!format.parameters.empty()) {
      par->extradata = static_cast<uint8_t*>(
          av_mallocz(format.parameters.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (par->extradata == nullptr) {
        *error = ENOMEM;
        *why = "out of memory";
        return false;
      }
      std::memcpy(par->extradata, format.parameters.data(), format.parameters.size());
      par->extradata_size = static_cast<int>(format.parameters.size());
    }
    st->time_base = AVRational{format.timeBaseNum, format.timeBaseDen};
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", allIntra ? TIMED_FRAGMENT_FLAGS : FRAGMENT_FLAGS, 0);
  if (allIntra) av_dict_set(&options, "frag_duration", FRAGMENT_MICROSECONDS, 0);
  av_dict_set(&options, "use_editlist", "0", 0);
  result = avformat_write_header(muxer, &options);
  av_dict_free(&options);
  if (result < 0) {
    *error = EINVAL;
    *why = "the muxer refused the streams: " + qvm::AvErrorText(result);
    return false;
  }
  lastDts.assign(streams.size(), INT64_MIN);
  inputTimeBase.clear();
  for (const StreamFormat& format : streams)
    inputTimeBase.push_back(AVRational{format.timeBaseNum, format.timeBaseDen});
  // The header is flushed by itself so that headerBytes marks where frames begin; holdsFrames and
  // Abandon compare against it.
  if (!Flush(nullptr, error, why)) return false;
  headerBytes = written;
  return true;
}

bool SegmentFile::Write(int index, const uint8_t* data, size_t size, int64_t pts, int64_t dts,
                        int64_t duration, bool key, int64_t receivedUs, LatencyHistogram* toFile,
                        int* error, std::string* why) {
  packet->data = const_cast<uint8_t*>(data);
  packet->size = static_cast<int>(size);
  packet->stream_index = index;
  packet->dts = dts;
  packet->pts = pts;
  packet->duration = duration;
  packet->flags = key ? AV_PKT_FLAG_KEY : 0;
  // The muxer may have chosen a time base of its own in write_header.
  av_packet_rescale_ts(packet, inputTimeBase[index], muxer->streams[index]->time_base);
  // The muxer needs rising decode times in each stream, and rescaling to a coarser time base can
  // make two equal. After 3000, another 3000 becomes 3001, and a pts of 3000 is then raised to
  // 3001 as well.
  if (lastDts[index] != INT64_MIN && packet->dts <= lastDts[index])
    packet->dts = lastDts[index] + 1;
  if (packet->pts < packet->dts) packet->pts = packet->dts;
  lastDts[index] = packet->dts;
  arrivals.push_back(receivedUs);
  int result = av_write_frame(muxer, packet);
  // The packet only borrowed the caller's bytes; it is reused for the next frame and must not keep
  // the pointer.
  packet->data = nullptr;
  packet->size = 0;
  if (result < 0) {
    *error = EINVAL;
    *why = "the muxer refused a frame: " + qvm::AvErrorText(result);
    return false;
  }
  return Flush(toFile, error, why);
}

bool SegmentFile::Finish(LatencyHistogram* toFile, int* error, std::string* why) {
  int result = av_write_trailer(muxer);
  if (result < 0 && pending.empty()) {
    *error = EINVAL;
    *why = "the muxer could not end the file: " + qvm::AvErrorText(result);
    return false;
  }
  if (!Flush(toFile, error, why)) return false;
  // Comes before the rename, so that the final name is not given to data that is not yet on disk.
  if (fsync(fd) != 0) {
    *error = errno;
    *why = "cannot sync " + partPath + ": " + std::strerror(*error);
    return false;
  }
  close(fd);
  fd = -1;
  Release();
  if (!RenameNoReplace(partPath, filePath)) {
    *error = errno;
    *why = "cannot rename " + partPath + ": " + std::strerror(*error);
    return false;
  }
  return true;
}

bool SegmentFile::Abandon() {
  Release();
  if (fd < 0) return false;
  // With a header of 1200 bytes, a file of 1200 is removed and one of 90000 is kept. headerBytes
  // is still 0 when Open failed before the header was in the file.
  const bool keep = written > headerBytes && headerBytes > 0;
  TruncateTo(fd, written);
  fsync(fd);
  close(fd);
  fd = -1;
  if (keep && RenameNoReplace(partPath, filePath)) return true;
  unlink(partPath.c_str());
  return false;
}

}  // namespace archive
