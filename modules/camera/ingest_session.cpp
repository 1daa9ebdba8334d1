#include "modules/camera/ingest_session.h"

#include <qvserver/qvframe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "modules/common/av_util.h"
#include "modules/common/url.h"

namespace camera {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Connecting reads this much of the stream to learn its codecs' parameters.
constexpr int64_t ANALYZE_MICROSECONDS = 2000000;
constexpr int64_t PROBE_BYTES = 2000000;
// Inputs without timestamps get arrival times in this time base (video).
constexpr int ARRIVAL_TIME_BASE = 90000;
// Arrival-timed video: the grid's interval is the median of this many gaps.
constexpr size_t GRID_GAPS = 15;

uint32_t QvCodec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264:
      return QV_CODEC_H264;
    case AV_CODEC_ID_HEVC:
      return QV_CODEC_H265;
    case AV_CODEC_ID_MJPEG:
      return QV_CODEC_MJPEG;
    case AV_CODEC_ID_AAC:
      return QV_CODEC_AAC;
    case AV_CODEC_ID_PCM_MULAW:
      return QV_CODEC_PCM_MULAW;
    case AV_CODEC_ID_PCM_ALAW:
      return QV_CODEC_PCM_ALAW;
    default:
      return QV_CODEC_UNKNOWN;
  }
}

const char* CodecName(uint32_t codec) {
  switch (codec) {
    case QV_CODEC_H264:
      return "H.264";
    case QV_CODEC_H265:
      return "H.265";
    case QV_CODEC_MJPEG:
      return "MJPEG";
    case QV_CODEC_AAC:
      return "AAC";
    case QV_CODEC_PCM_MULAW:
      return "G.711 mu-law";
    case QV_CODEC_PCM_ALAW:
      return "G.711 A-law";
    default:
      return "unknown";
  }
}

int64_t ToMicros(int64_t value, int num, int den) {
  return av_rescale_q(value, AVRational{num, den}, AVRational{1, 1000000});
}

int64_t FromMicros(int64_t us, int num, int den) {
  return av_rescale_q(us, AVRational{1, 1000000}, AVRational{num, den});
}

// What an H.264 or H.265 packet in Annex B form holds: no coded picture
// (parameter sets, SEI, delimiters), the start of a picture (its first VCL
// NAL unit is the picture's first slice), or more slices of the picture
// before it. Data without start codes counts as a picture's start.
enum class Slices { NONE, START, MORE };

Slices Classify(uint32_t codec, const uint8_t* data, size_t size) {
  if (size < 4 || data[0] != 0 || data[1] != 0 || (data[2] != 1 && (data[2] != 0 || data[3] != 1)))
    return Slices::START;
  for (size_t i = 0; i + 4 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const uint8_t header = data[i + 3];
    if (codec == QV_CODEC_H264) {
      const int type = header & 0x1F;
      // first_mb_in_slice, ue(v): a leading 1 bit is 0, the first slice.
      if (type >= 1 && type <= 5) return (data[i + 4] & 0x80) ? Slices::START : Slices::MORE;
    } else {
      const int type = (header >> 1) & 0x3F;
      // After the two header bytes: first_slice_segment_in_pic_flag.
      if (type < 32) return i + 5 < size && (data[i + 5] & 0x80) ? Slices::START : Slices::MORE;
    }
    i += 2;
  }
  return Slices::NONE;
}

}  // namespace

IngestSession::IngestSession(const CameraConfig& settings, qvm::StopSignal* stopSignal,
                             uint32_t number, uint32_t* counter)
    : config(settings), stop(stopSignal), session(number), sequence(counter) {}

IngestSession::~IngestSession() {
  av_packet_free(&packet);
  avformat_close_input(&input);
}

int IngestSession::Interrupt(void* opaque) {
  auto* self = static_cast<IngestSession*>(opaque);
  return self->stop->stopped() || SteadyClock::now() > self->deadline;
}

bool IngestSession::Open(std::string* reason) {
  const std::string scheme = qvm::UrlScheme(config.url);
  file = scheme.empty();
  packet = av_packet_alloc();
  input = avformat_alloc_context();
  if (packet == nullptr || input == nullptr) {
    *reason = "out of memory";
    return false;
  }
  input->interrupt_callback.callback = Interrupt;
  input->interrupt_callback.opaque = this;
  input->probesize = PROBE_BYTES;
  input->max_analyze_duration = ANALYZE_MICROSECONDS;

  AVDictionary* options = nullptr;
  if (scheme == "rtsp" || scheme == "rtsps")
    av_dict_set(&options, "rtsp_transport", config.udp ? "udp" : "tcp", 0);
  if (scheme == "http" || scheme == "https") av_dict_set(&options, "user_agent", "qvServer", 0);
  deadline = SteadyClock::now() + std::chrono::seconds(config.timeoutSeconds);
  startUs = qvm::WallMicros();
  int result = avformat_open_input(&input, config.url.c_str(), nullptr, &options);
  av_dict_free(&options);
  const char* verb = file ? "cannot open" : "cannot connect";
  if (result < 0) {  // input is freed and null
    if (stop->stopped())
      reason->clear();
    else if (result == AVERROR_EXIT)
      *reason =
          std::string(verb) + ": no answer within " + std::to_string(config.timeoutSeconds) + " s";
    else
      *reason = std::string(verb) + ": " + qvm::AvErrorText(result);
    return false;
  }
  result = avformat_find_stream_info(input, nullptr);
  if (result < 0) {
    *reason = stop->stopped() ? "" : "cannot read the stream: " + qvm::AvErrorText(result);
    return false;
  }

  arrivalTimes = !file && (input->iformat->flags & AVFMT_NOTIMESTAMPS) != 0;
  const bool rtp = std::strcmp(input->iformat->name, "rtsp") == 0 ||
                   std::strcmp(input->iformat->name, "sdp") == 0 ||
                   std::strcmp(input->iformat->name, "rtp") == 0;
  int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int audio =
      config.audio ? av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
  if (video >= 0 && QvCodec(input->streams[video]->codecpar->codec_id) == QV_CODEC_UNKNOWN) {
    *reason = std::string("video codec ") +
              avcodec_get_name(input->streams[video]->codecpar->codec_id) +
              " is not supported (H.264, H.265, MJPEG)";
    return false;
  }
  if (audio >= 0 && QvCodec(input->streams[audio]->codecpar->codec_id) == QV_CODEC_UNKNOWN)
    audio = -1;  // not forwarded; Describe names only what is
  if (video < 0 && audio < 0) {
    *reason = "no H.264, H.265, MJPEG, AAC or G.711 stream";
    return false;
  }
  for (unsigned i = 0; i < input->nb_streams; ++i) input->streams[i]->discard = AVDISCARD_ALL;
  for (int avIndex : {video, audio}) {
    if (avIndex < 0) continue;
    AVStream* st = input->streams[avIndex];
    const AVCodecParameters* par = st->codecpar;
    st->discard = AVDISCARD_DEFAULT;
    Stream s;
    s.avIndex = avIndex;
    s.index = static_cast<uint32_t>(streams.size());
    s.codec = QvCodec(par->codec_id);
    s.timeBaseNum = st->time_base.num;
    s.timeBaseDen = st->time_base.den;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      s.width = static_cast<uint32_t>(std::max(par->width, 0));
      s.height = static_cast<uint32_t>(std::max(par->height, 0));
      // An input without timestamps has no frame rate either, whatever
      // libavformat guesses.
      AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
      if (rate.num > 0 && rate.den > 0 && !arrivalTimes) {
        s.frameRateNum = static_cast<uint32_t>(rate.num);
        s.frameRateDen = static_cast<uint32_t>(rate.den);
      }
      s.joinSlices = rtp && (s.codec == QV_CODEC_H264 || s.codec == QV_CODEC_H265);
      if (arrivalTimes) {
        s.timeBaseNum = 1;
        s.timeBaseDen = ARRIVAL_TIME_BASE;
      }
    } else {
      s.sampleRate = static_cast<uint32_t>(std::max(par->sample_rate, 0));
      s.channels = static_cast<uint32_t>(std::max(par->ch_layout.nb_channels, 0));
      if (arrivalTimes && s.sampleRate > 0) {
        s.timeBaseNum = 1;
        s.timeBaseDen = static_cast<int>(s.sampleRate);
      }
    }
    if (s.timeBaseNum <= 0 || s.timeBaseDen <= 0) {
      s.timeBaseNum = 1;
      s.timeBaseDen = ARRIVAL_TIME_BASE;
    }
    if (par->extradata != nullptr && par->extradata_size > 0)
      s.parameters.assign(par->extradata, par->extradata + par->extradata_size);
    streams.push_back(std::move(s));
  }
  paceStart = SteadyClock::now();
  return true;
}

std::string IngestSession::Describe() const {
  std::string text;
  for (const Stream& s : streams) {
    if (!text.empty()) text += ", ";
    text += CodecName(s.codec);
    if (!QV_CODEC_IS_AUDIO(s.codec)) {
      text += " " + std::to_string(s.width) + "x" + std::to_string(s.height);
      if (s.frameRateNum > 0 && s.frameRateDen > 0) {
        char rate[32];
        std::snprintf(rate, sizeof rate, " %.3g fps",
                      static_cast<double>(s.frameRateNum) / s.frameRateDen);
        text += rate;
      }
    } else {
      text += " " + std::to_string(s.sampleRate) + " Hz " + std::to_string(s.channels) + " ch";
    }
  }
  return text;
}

IngestSession::Stream* IngestSession::Find(int avIndex) {
  for (Stream& s : streams)
    if (s.avIndex == avIndex) return &s;
  return nullptr;
}

bool IngestSession::Read(std::string* reason) {
  for (;;) {
    av_packet_unref(packet);
    deadline = SteadyClock::now() + std::chrono::seconds(config.timeoutSeconds);
    int result = av_read_frame(input, packet);
    if (result == AVERROR_EOF && file) {
      // Play the file again, its timestamps running on from the last lap.
      if (clipEndUs <= clipStartUs) {
        *reason = "the file holds no frames";
        return false;
      }
      loopOffsetUs += clipEndUs - clipStartUs;
      result = avformat_seek_file(input, -1, INT64_MIN, 0, 0, 0);
      if (result < 0) {
        *reason = "cannot play the file again: " + qvm::AvErrorText(result);
        return false;
      }
      for (Stream& s : streams) s.lastDts = INT64_MIN;
      continue;
    }
    if (result < 0) {
      if (stop->stopped())
        reason->clear();
      else if (result == AVERROR_EOF)
        *reason = "end of stream";
      else if (result == AVERROR_EXIT)
        *reason = "no data for " + std::to_string(config.timeoutSeconds) + " s";
      else
        *reason = "read error: " + qvm::AvErrorText(result);
      return false;
    }
    if (Find(packet->stream_index) != nullptr && packet->size > 0) return true;
  }
}

void IngestSession::Timestamps(Stream& s, int64_t arrivalUs, int64_t* pts, int64_t* dts) {
  if (arrivalTimes && !QV_CODEC_IS_AUDIO(s.codec)) {
    *pts = *dts = GridTime(s, arrivalUs);
  } else if (arrivalTimes) {
    *pts = *dts = FromMicros(arrivalUs - startUs, s.timeBaseNum, s.timeBaseDen);
  } else {
    *pts = packet->pts;
    *dts = packet->dts;
    if (*dts == AV_NOPTS_VALUE) *dts = *pts;
    if (*pts == AV_NOPTS_VALUE) *pts = *dts;
    if (*dts == AV_NOPTS_VALUE) {
      // Neither (and not the stream's first frame, which waits for a time
      // from the next): one frame after the last.
      *pts = *dts = s.lastDts + FrameTicks(s);
    }
    if (file) {
      // One lap's extent, in raw microseconds, decides how far the next lap is moved.
      int64_t rawUs = ToMicros(*dts, s.timeBaseNum, s.timeBaseDen);
      int64_t durationUs = ToMicros(packet->duration, s.timeBaseNum, s.timeBaseDen);
      if (loopOffsetUs == 0) {
        clipStartUs = clipStartUs == INT64_MIN ? rawUs : std::min(clipStartUs, rawUs);
        clipEndUs = std::max(clipEndUs, rawUs + std::max<int64_t>(durationUs, 1));
      }
      int64_t offset = FromMicros(loopOffsetUs, s.timeBaseNum, s.timeBaseDen);
      *pts += offset;
      *dts += offset;
    }
  }
  // Receivers get strictly increasing decoding times within a stream, and
  // no frame shown before it is decoded.
  if (s.lastDts != INT64_MIN && *dts <= s.lastDts) *dts = s.lastDts + 1;
  if (*pts < *dts) *pts = *dts;
  s.lastDts = *dts;
  s.lastArrivalUs = arrivalUs;
}

int64_t IngestSession::GridTime(Stream& s, int64_t arrivalUs) {
  Grid& g = s.grid;
  if (s.lastDts == INT64_MIN) {
    g = Grid{};
    g.anchorTs = FromMicros(arrivalUs - startUs, s.timeBaseNum, s.timeBaseDen);
    g.anchorArrivalUs = arrivalUs;
    return g.anchorTs;
  }
  g.gaps.push_back(arrivalUs - s.lastArrivalUs);
  if (g.gaps.size() > GRID_GAPS) g.gaps.pop_front();
  std::vector<int64_t> sorted(g.gaps.begin(), g.gaps.end());
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const int64_t interval = std::max<int64_t>(sorted[sorted.size() / 2], 1000);
  if (g.intervalUs == 0 || std::abs(interval - g.intervalUs) > g.intervalUs / 10) {
    // A new interval: the grid starts again at the last frame.
    g.intervalUs = interval;
    g.anchorTs = s.lastDts;
    g.anchorArrivalUs = s.lastArrivalUs;
    g.step = 0;
  }
  const int64_t ticks =
      std::max<int64_t>(FromMicros(g.intervalUs, s.timeBaseNum, s.timeBaseDen), 1);
  const int64_t onTime = (arrivalUs - g.anchorArrivalUs + g.intervalUs / 2) / g.intervalUs;
  g.step = std::max(g.step + 1, onTime);
  return g.anchorTs + g.step * ticks;
}

bool IngestSession::PaceFile(const Stream& s, int64_t dts) {
  int64_t us = ToMicros(dts, s.timeBaseNum, s.timeBaseDen);
  if (paceBaseUs == INT64_MIN) paceBaseUs = us;
  auto due = paceStart + std::chrono::microseconds(std::max<int64_t>(us - paceBaseUs, 0));
  return stop->SleepUntil(due);
}

void IngestSession::Emit(Stream& s, const uint8_t* data, size_t size, int64_t pts, int64_t dts,
                         int64_t duration, bool key, int64_t arrivalUs) {
  const bool newParameters = !s.parametersSent || s.parametersChanged;
  const bool withParameters = newParameters || key;
  const size_t parameters = withParameters ? s.parameters.size() : 0;
  QvFrameHeader h;
  std::memset(&h, 0, sizeof h);
  h.magic = QV_FRAME_MAGIC;
  h.version = QV_FRAME_VERSION;
  h.headerSize = sizeof h;
  h.codec = s.codec;
  h.flags = (key ? QV_FRAME_KEY : 0) | (withParameters ? QV_FRAME_PARAMETERS : 0) |
            (newParameters ? QV_FRAME_NEW_PARAMETERS : 0) |
            (firstFrame ? QV_FRAME_DISCONTINUITY : 0);
  h.streamIndex = s.index;
  h.streamCount = static_cast<uint32_t>(streams.size());
  h.sequence = (*sequence)++;
  h.session = session;
  h.timeBaseNum = static_cast<uint32_t>(s.timeBaseNum);
  h.timeBaseDen = static_cast<uint32_t>(s.timeBaseDen);
  h.pts = pts;
  h.dts = dts;
  h.duration = duration;
  h.receivedUs = arrivalUs;
  h.width = s.width;
  h.height = s.height;
  h.sampleRate = s.sampleRate;
  h.channels = s.channels;
  h.frameRateNum = s.frameRateNum;
  h.frameRateDen = s.frameRateDen;
  h.parametersSize = static_cast<uint32_t>(parameters);
  h.dataSize = static_cast<uint32_t>(size);
  std::snprintf(h.camera, sizeof h.camera, "%s", config.name.c_str());
  Frame frame(sizeof h + parameters + size);
  std::memcpy(frame.data(), &h, sizeof h);
  if (parameters > 0) std::memcpy(frame.data() + sizeof h, s.parameters.data(), parameters);
  std::memcpy(frame.data() + sizeof h + parameters, data, size);
  ready.push_back(std::move(frame));
  s.parametersSent = true;
  s.parametersChanged = false;
  firstFrame = false;
  receivedBytes += size;
}

int64_t IngestSession::FrameTicks(const Stream& s) const {
  if (packet->duration > 0) return packet->duration;
  if (s.frameRateNum > 0 && s.frameRateDen > 0) {
    int64_t ticks = av_rescale_q(
        1, AVRational{static_cast<int>(s.frameRateDen), static_cast<int>(s.frameRateNum)},
        AVRational{s.timeBaseNum, s.timeBaseDen});
    if (ticks > 0) return ticks;
  }
  return 1;
}

void IngestSession::EmitUntimed(Stream& s, int64_t nextDts) {
  const int64_t ticks = FrameTicks(s);
  int64_t dts = nextDts - ticks * static_cast<int64_t>(s.untimed.size());
  for (Untimed& u : s.untimed) {
    Emit(s, u.data.data(), u.data.size(), dts, dts, ticks, u.key, u.arrivalUs);
    dts += ticks;
  }
  s.untimed.clear();
}

void IngestSession::Join(Stream& s, bool key, bool untimed, int64_t arrivalUs) {
  const uint8_t* data = packet->data;
  const size_t size = static_cast<size_t>(packet->size);
  Pending& p = s.pending;
  const Slices slices = Classify(s.codec, data, size);
  if (slices == Slices::NONE) {
    // Parameter sets and SEI go ahead of the picture that follows them.
    s.prefix.insert(s.prefix.end(), data, data + size);
    s.prefixKey = s.prefixKey || key;
    return;
  }
  if (slices == Slices::MORE && !p.data.empty()) {
    p.data.insert(p.data.end(), data, data + size);
    p.key = p.key || key;
    p.arrivalUs = arrivalUs;
    if (!p.timed && !untimed) {
      Timestamps(s, arrivalUs, &p.pts, &p.dts);
      p.duration = packet->duration;
      p.timed = true;
    }
    return;
  }
  // A new picture begins: the one before it is whole.
  int64_t pts = 0, dts = 0;
  if (!untimed) Timestamps(s, arrivalUs, &pts, &dts);
  if (!p.data.empty()) {
    if (!p.timed) {
      // It never had a time: the frame before this one, or after the last.
      const int64_t ticks = FrameTicks(s);
      p.dts = untimed ? (s.lastDts == INT64_MIN ? 0 : s.lastDts + ticks) : dts - ticks;
      p.pts = p.dts;
      if (untimed) s.lastDts = p.dts;
    }
    Emit(s, p.data.data(), p.data.size(), p.pts, p.dts, p.duration, p.key, p.arrivalUs);
  }
  p.data.swap(s.prefix);
  s.prefix.clear();
  p.data.insert(p.data.end(), data, data + size);
  p.key = key || s.prefixKey;
  s.prefixKey = false;
  p.arrivalUs = arrivalUs;
  p.timed = !untimed;
  p.pts = pts;
  p.dts = dts;
  p.duration = packet->duration;
}

bool IngestSession::Next(Frame* frame, std::string* reason) {
  while (ready.empty()) {
    if (!Read(reason)) {
      // A clean end leaves whole frames behind; a broken connection may
      // have cut the one being joined short.
      if (*reason == "end of stream") {
        for (Stream& s : streams) {
          Pending& p = s.pending;
          if (!p.data.empty() && p.timed)
            Emit(s, p.data.data(), p.data.size(), p.pts, p.dts, p.duration, p.key, p.arrivalUs);
          p.data.clear();
        }
      }
      if (ready.empty()) return false;
      break;
    }
    Stream& s = *Find(packet->stream_index);
    const int64_t arrivalUs = qvm::WallMicros();
    const uint8_t* data = packet->data;
    const size_t size = static_cast<size_t>(packet->size);
    size_t extraSize = 0;
    const uint8_t* extra = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &extraSize);
    if (extra != nullptr && extraSize > 0 &&
        (extraSize != s.parameters.size() ||
         std::memcmp(extra, s.parameters.data(), extraSize) != 0)) {
      s.parameters.assign(extra, extra + extraSize);
      s.parametersChanged = true;
    }
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    const bool untimed =
        !arrivalTimes && packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE;
    if (s.joinSlices) {
      Join(s, key, untimed, arrivalUs);
      continue;
    }
    if (untimed && s.lastDts == INT64_MIN) {
      // A whole frame, the stream's first, without a time: it gets one from
      // the frame after it.
      s.untimed.push_back(Untimed{std::vector<uint8_t>(data, data + size), key, arrivalUs});
      continue;
    }
    int64_t pts = 0, dts = 0;
    Timestamps(s, arrivalUs, &pts, &dts);
    if (!s.untimed.empty()) EmitUntimed(s, dts);
    if (file && !PaceFile(s, dts)) {
      reason->clear();
      return false;
    }
    const int64_t duration = packet->duration > 0 && !arrivalTimes ? packet->duration : 0;
    Emit(s, data, size, pts, dts, duration, key, arrivalUs);
  }
  *frame = std::move(ready.front());
  ready.pop_front();
  return true;
}

}  // namespace camera
