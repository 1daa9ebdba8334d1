/*
 * Turns one camera's compressed frames into an init segment and one MP4 fragment per frame,
 * entirely in memory. Open sets up FFmpeg's mp4 muxer with a custom output whose callback, Take,
 * appends to `out`; the header bytes collected there become the init segment, from which the codec
 * string is read. Add then writes one packet, ends the fragment and hands over whatever `out`
 * gathered. Open comes first and once per object, and Add may follow only a true return. The
 * destructor releases whatever a failed Open left behind.
 */
#include "modules/web/live_muxer.h"

#include <qvserver/qvframe.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cstdio>
#include <cstring>

#include "modules/common/av_util.h"

namespace web {

namespace {

constexpr int IO_BUFFER = 64 * 1024;
// Fragments only when told (one per frame); moov before any sample.
constexpr const char* LIVE_FLAGS = "+frag_custom+empty_moov+default_base_moof";

// The codec string MSE asks for, from the record in the init segment.
std::string CodecString(uint32_t codec, const std::string& init) {
  char text[48];
  if (codec == QV_CODEC_H264) {
    // The record starts right after the four letters: version at +4, then profile, compatibility
    // and level. Bytes 01 64 00 1f give "avc1.64001f".
    const size_t at = init.find("avcC");
    if (at != std::string::npos && at + 8 <= init.size()) {
      std::snprintf(
          text, sizeof text, "avc1.%02x%02x%02x", static_cast<unsigned char>(init[at + 5]),
          static_cast<unsigned char>(init[at + 6]), static_cast<unsigned char>(init[at + 7]));
      return text;
    }
    return "avc1.42e01e";
  }
  const size_t at = init.find("hvcC");
  const char* tag = init.find("hvc1") != std::string::npos ? "hvc1" : "hev1";
  // Byte +5 packs tier and profile, byte +16 is the level: 0x01 and 93 give profile 1, tier L,
  // level 93, so "hev1.1.6.L93.B0". The "6" and "B0" are fixed, not read from the record.
  if (at != std::string::npos && at + 17 <= init.size()) {
    const auto profile = static_cast<unsigned char>(init[at + 5]) & 0x1f;
    const auto tier = (static_cast<unsigned char>(init[at + 5]) >> 5) & 1;
    const auto level = static_cast<unsigned char>(init[at + 16]);
    std::snprintf(text, sizeof text, "%s.%u.6.%c%u.B0", tag, profile, tier ? 'H' : 'L', level);
    return text;
  }
  return std::string(tag) + ".1.6.L93.B0";
}

}  // namespace

// Returning the full size tells FFmpeg that everything was written. `opaque` is the LiveMuxer
// itself, so the object must stay where it is.
int LiveMuxer::Take(void* opaque, const uint8_t* data, int size) {
  static_cast<LiveMuxer*>(opaque)->out.append(reinterpret_cast<const char*>(data),
                                              static_cast<size_t>(size));
  return size;
}

LiveMuxer::~LiveMuxer() {
  if (muxer != nullptr) {
    if (muxer->pb != nullptr) {
      // avformat_free_context leaves a custom pb alone, so the buffer and its context are freed
      // here first, the buffer through pb because FFmpeg may have replaced it.
      av_freep(&muxer->pb->buffer);
      avio_context_free(&muxer->pb);
    }
    avformat_free_context(muxer);
  }
  av_packet_free(&packet);
}

bool LiveMuxer::Open(uint32_t codecId, uint32_t width, uint32_t height, uint32_t numerator,
                     uint32_t denominator, const uint8_t* parameters, size_t parametersSize,
                     std::string* why) {
  if (codecId != QV_CODEC_H264 && codecId != QV_CODEC_H265) {
    *why = "only H.264 and H.265 play in a browser without transcoding";
    return false;
  }
  // The moov is written before any sample, so the codec record can come only from these
  // parameters.
  if (numerator == 0 || denominator == 0 || parametersSize == 0) {
    *why = "the key frame has no time base or no parameters";
    return false;
  }
  packet = av_packet_alloc();
  if (packet == nullptr || avformat_alloc_output_context2(&muxer, nullptr, "mp4", nullptr) < 0) {
    *why = "out of memory";
    return false;
  }
  auto* buffer = static_cast<uint8_t*>(av_malloc(IO_BUFFER));
  if (buffer == nullptr) {
    *why = "out of memory";
    return false;
  }
  // FFmpeg 5 declares the write callback with a non-const buffer.
  muxer->pb = avio_alloc_context(buffer, IO_BUFFER, 1, this, nullptr,
                                 reinterpret_cast<int (*)(void*, uint8_t*, int)>(&Take), nullptr);
  if (muxer->pb == nullptr) {
    // Until pb exists nothing else owns the buffer; from then on the destructor frees it.
    av_free(buffer);
    *why = "out of memory";
    return false;
  }
  muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Add rebases the timestamps itself, so the muxer must not shift them again.
  muxer->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  AVStream* st = avformat_new_stream(muxer, nullptr);
  if (st == nullptr) {
    *why = "out of memory";
    return false;
  }
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = codecId == QV_CODEC_H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
  par->width = static_cast<int>(width);
  par->height = static_cast<int>(height);
  // FFmpeg may read past extradata, hence the zeroed padding; it also frees it, hence its own
  // allocator.
  par->extradata = static_cast<uint8_t*>(av_mallocz(parametersSize + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) {
    *why = "out of memory";
    return false;
  }
  std::memcpy(par->extradata, parameters, parametersSize);
  par->extradata_size = static_cast<int>(parametersSize);
  timeBaseNum = static_cast<int>(numerator);
  timeBaseDen = static_cast<int>(denominator);
  st->time_base = AVRational{timeBaseNum, timeBaseDen};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", LIVE_FLAGS, 0);
  const int result = avformat_write_header(muxer, &options);
  av_dict_free(&options);
  if (result < 0) {
    *why = "the muxer refused the stream: " + qvm::AvErrorText(result);
    return false;
  }
  // Pushes the buffered header through Take; without it initSegment could be cut short.
  avio_flush(muxer->pb);
  initSegment.swap(out);
  out.clear();
  codec = CodecString(codecId, initSegment);
  return true;
}

bool LiveMuxer::Add(const uint8_t* data, size_t size, int64_t pts, int64_t dts, int64_t duration,
                    bool key, std::string* fragment) {
  if (muxer == nullptr) return false;
  if (dts == QV_FRAME_NO_TIMESTAMP) dts = pts;
  if (dts == QV_FRAME_NO_TIMESTAMP) return false;
  if (pts == QV_FRAME_NO_TIMESTAMP) pts = dts;
  if (base == INT64_MIN) base = dts;
  // Without durations, frames at dts 9000 and 12000 get lengths 1 and 3000. Backward steps leave
  // lastDelta as it was.
  if (previousDts != INT64_MIN && dts > previousDts) lastDelta = dts - previousDts;
  previousDts = dts;
  // The last sample of a fragment takes its length from the packet.
  if (duration <= 0) duration = lastDelta > 0 ? lastDelta : 1;
  packet->data = const_cast<uint8_t*>(data);
  packet->size = static_cast<int>(size);
  packet->stream_index = 0;
  packet->dts = dts - base;
  packet->pts = pts - base;
  packet->duration = duration;
  packet->flags = key ? AV_PKT_FLAG_KEY : 0;
  // Writing the header may have changed the stream's time base, so the one it holds now is used.
  av_packet_rescale_ts(packet, AVRational{timeBaseNum, timeBaseDen}, muxer->streams[0]->time_base);
  // The muxer refuses a dts that does not grow: after 9000, another 9000 becomes 9001. The pts
  // check follows because this step can lift dts above pts.
  if (lastDts != INT64_MIN && packet->dts <= lastDts) packet->dts = lastDts + 1;
  if (packet->pts < packet->dts) packet->pts = packet->dts;
  lastDts = packet->dts;
  int result = av_write_frame(muxer, packet);
  packet->data = nullptr;
  packet->size = 0;
  if (result >= 0) result = av_write_frame(muxer, nullptr);  // ends the fragment
  avio_flush(muxer->pb);
  fragment->swap(out);
  // Cleared after a failed write too, so stray bytes cannot lead the next fragment.
  out.clear();
  return result >= 0 && !fragment->empty();
}

}  // namespace web
