#include "modules/archive/recorder.h"

#include <qvserver/qvrecording.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
}

#include "modules/archive/adts.h"
#include "modules/archive/segment_paths.h"
#include "modules/common/av_util.h"
#include "modules/common/ini_file.h"
#include "modules/common/log.h"

namespace archive {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A segment waits this long for the parameters of the camera's other streams.
constexpr int64_t PARAMETER_WAIT_US = 1000000;
// A segment is closed after this long without frames.
constexpr std::chrono::seconds IDLE_CLOSE{5};
// After a failed write, a new segment is tried this often.
constexpr std::chrono::seconds RETRY_INTERVAL{2};
// The writer looks at the clock at least this often.
constexpr std::chrono::milliseconds TICK{500};
// Frames dropped because the queue is full are reported at most this often.
constexpr std::chrono::seconds DROP_NOTE_INTERVAL{60};
// Names tried for one start second before giving up.
constexpr unsigned MAX_SUFFIX = 100;

bool Recordable(uint32_t codec) {
  return codec == QV_CODEC_H264 || codec == QV_CODEC_H265 || codec == QV_CODEC_MJPEG ||
         codec == QV_CODEC_AAC;
}

int64_t ToMicros(int64_t v, const StreamFormat& f) {
  return av_rescale_q(v, AVRational{f.timeBaseNum, f.timeBaseDen}, AVRational{1, 1000000});
}

int64_t FromMicros(int64_t us, const StreamFormat& f) {
  return av_rescale_q(us, AVRational{1, 1000000}, AVRational{f.timeBaseNum, f.timeBaseDen});
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Makes `directory` below an existing parent; the archive root itself is
// never made (an unmounted disk must not be recorded onto its mount point).
bool MakeDirectory(const std::string& directory, int* error) {
  if (mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST) return true;
  *error = errno;
  return false;
}

}  // namespace

Recorder::Recorder(std::string camera, uint32_t sender, uint32_t streamKey, RecorderShared* shared)
    : camera_(std::move(camera)), sender_(sender), streamKey_(streamKey), shared_(shared) {}

Recorder::~Recorder() {
  Stop();
  Join();
}

void Recorder::Start() {
  writer_ = std::thread([this] { Run(); });
}

void Recorder::Stop() {
  qvm::MutexLock lock(&mu_);
  stopping_ = true;
  ready_.SignalAll();
}

void Recorder::Join() {
  if (writer_.joinable()) writer_.join();
}

void Recorder::Enqueue(const QvFrameHeader& h, const void* payload, uint32_t length) {
  if (paused_) {
    ++pausedIn_;
    return;
  }
  if (dropping_ && !StartsSegment(h)) {
    ++droppedIn_;
    bytesDroppedIn_ += h.dataSize;
    return;
  }
  const bool full = [&] {
    qvm::MutexLock lock(&mu_);
    return queued_ + length > MAX_QUEUED_BYTES ||
           shared_->queuedBytes.load() + length > MAX_TOTAL_QUEUED;
  }();
  if (full) {
    ++droppedIn_;
    bytesDroppedIn_ += h.dataSize;
    if (!dropping_ && SteadyClock::now() - lastDropNote_ >= DROP_NOTE_INTERVAL) {
      qvm_log(QVM_LOG_WARNING,
              "camera %s: the disk does not keep up; frames are dropped up to the next key "
              "frame, and the segment is cut there",
              camera_.c_str());
      lastDropNote_ = SteadyClock::now();
    }
    dropping_ = true;
    return;
  }
  Item item;
  item.bytes.reset(new uint8_t[length + AV_INPUT_BUFFER_PADDING_SIZE]);
  std::memcpy(item.bytes.get(), payload, length);
  std::memset(item.bytes.get() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  item.length = length;
  if (dropping_) {
    // The first frame after a gap: the writer cuts the segment here.
    reinterpret_cast<QvFrameHeader*>(item.bytes.get())->flags |= QV_FRAME_DISCONTINUITY;
    dropping_ = false;
  }
  shared_->queuedBytes += length;
  qvm::MutexLock lock(&mu_);
  queued_ += length;
  queue_.push_back(std::move(item));
  ready_.Signal();
}

void Recorder::SetPaused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  if (!paused) return;  // the next key frame starts a segment: there is none open
  Item marker;
  marker.pause = true;
  qvm::MutexLock lock(&mu_);
  queue_.push_back(std::move(marker));
  ready_.Signal();
}

void Recorder::Run() {
  lastFrame_ = SteadyClock::now();
  for (;;) {
    Item item;
    bool got = false;
    {
      qvm::MutexLock lock(&mu_);
      const auto deadline = SteadyClock::now() + TICK;
      while (queue_.empty() && !stopping_ && SteadyClock::now() < deadline)
        ready_.WaitUntil(deadline);
      if (queue_.empty() && stopping_) break;
      if (!queue_.empty()) {
        item = std::move(queue_.front());
        queue_.pop_front();
        queued_ -= item.length;
        shared_->queuedBytes -= item.length;
        got = true;
      }
    }
    if (got && item.pause) {
      // Closed as at the end of a session: what was held back is written.
      EndSegment();
      pending_.clear();
    } else if (got) {
      lastFrame_ = SteadyClock::now();
      Handle(std::move(item));
    } else if (segment_ && SteadyClock::now() - lastFrame_ >= IDLE_CLOSE) {
      qvm_log(QVM_LOG_DEBUG, "camera %s: no frame for %lld s, closing the segment", camera_.c_str(),
              static_cast<long long>(IDLE_CLOSE.count()));
      EndSegment();
    }
  }
  EndSegment();
  stats_.framesIn += droppedIn_.load() + pausedIn_.load();
  stats_.framesPaused += pausedIn_.load();
  stats_.framesDropped += droppedIn_.load();
  stats_.bytesIn += bytesDroppedIn_.load();
}

void Recorder::Learn(const QvFrameHeader& h) {
  if (h.streamIndex >= streams_.size()) streams_.resize(h.streamIndex + 1);
  Stream& s = streams_[h.streamIndex];
  StreamFormat& f = s.format;
  f.codec = h.codec;
  f.timeBaseNum = static_cast<int>(h.timeBaseNum);
  f.timeBaseDen = static_cast<int>(h.timeBaseDen);
  f.width = h.width;
  f.height = h.height;
  f.sampleRate = h.sampleRate;
  f.channels = h.channels;
  f.frameRateNum = h.frameRateNum;
  f.frameRateDen = h.frameRateDen;
  if (h.flags & QV_FRAME_PARAMETERS) {
    const uint8_t* p = qv_frame_parameters(&h);
    f.parameters.assign(p, p + h.parametersSize);
    s.known = true;
    s.adts = false;
    AdtsFrame adts;
    if (h.codec == QV_CODEC_AAC && h.parametersSize == 0 &&
        ParseAdts(qv_frame_data(&h), h.dataSize, &adts)) {
      f.parameters = adts.config;
      s.adts = true;
    }
  }
}

bool Recorder::AllKnown() const {
  for (uint32_t i = 0; i < streamCount_; ++i)
    if (i >= streams_.size() || !streams_[i].known) return false;
  return true;
}

void Recorder::Handle(Item&& item) {
  const QvFrameHeader& h = item.header();
  ++stats_.framesIn;
  stats_.bytesIn += h.dataSize;
  if (h.timeBaseNum == 0 || h.timeBaseDen == 0 || h.timeBaseNum > INT32_MAX ||
      h.timeBaseDen > INT32_MAX || h.streamIndex >= 16) {
    ++stats_.framesDropped;
    return;
  }
  if (h.session != session_ || (h.flags & QV_FRAME_DISCONTINUITY)) {
    EndSegment();
    pending_.clear();
    if (h.session != session_) {
      streams_.clear();
      session_ = h.session;
    }
  }
  streamCount_ = std::max(h.streamCount, h.streamIndex + 1);
  Learn(h);
  Stream& s = streams_[h.streamIndex];
  // New parameters for a stream in the open segment: the file cannot change
  // them, so the segment ends here and the next starts with them.
  if (segment_ && s.muxIndex >= 0 && (h.flags & QV_FRAME_NEW_PARAMETERS) &&
      s.format.parameters != s.segmentParameters)
    EndSegment();

  if (!segment_) {
    const bool starts = StartsSegment(h);
    if (starts) {
      pending_.clear();
      if (shared_->retention->paused() ||
          (failing_ && SteadyClock::now() - lastAttempt_ < RETRY_INTERVAL)) {
        ++stats_.framesDropped;
        return;
      }
    } else if (pending_.empty()) {
      ++stats_.framesDropped;
      return;
    }
    pending_.push_back(std::move(item));
    const int64_t waited =
        pending_.back().header().receivedUs - pending_.front().header().receivedUs;
    if (AllKnown() || waited >= PARAMETER_WAIT_US) StartSegment();
    return;
  }
  if (StartsSegment(h)) {
    const Stream& first = streams_[0];
    const int64_t elapsedUs = ToMicros(h.dts - first.baseDts, first.format);
    if (elapsedUs >= static_cast<int64_t>(shared_->config.segmentSeconds) * 1000000 ||
        shared_->retention->paused()) {
      EndSegment();
      if (shared_->retention->paused()) {
        ++stats_.framesDropped;
        return;
      }
      pending_.push_back(std::move(item));
      StartSegment();
      return;
    }
  }
  Put(std::move(item));
}

void Recorder::StartSegment() {
  const QvFrameHeader& first = pending_.front().header();
  const std::string& root = shared_->config.root;
  lastAttempt_ = SteadyClock::now();
  std::vector<StreamFormat> formats;
  for (Stream& s : streams_) {
    s.muxIndex = -1;
    s.holding = false;
    if (!s.known) continue;
    if (s.format.codec == QV_CODEC_AAC && s.format.parameters.empty()) {
      if (!warnedAac_) {
        qvm_log(QVM_LOG_WARNING,
                "camera %s: its AAC audio is not recorded (it comes without its configuration)",
                camera_.c_str());
        warnedAac_ = true;
      }
      continue;
    }
    if (!Recordable(s.format.codec)) {
      if (!warnedG711_) {
        qvm_log(QVM_LOG_WARNING,
                "camera %s: its G.711 audio is not recorded (this FFmpeg's MP4 muxer cannot "
                "store G.711)",
                camera_.c_str());
        warnedG711_ = true;
      }
      continue;
    }
    s.muxIndex = static_cast<int>(formats.size());
    s.segmentParameters = s.format.parameters;
    s.endDts = 0;
    formats.push_back(s.format);
  }
  if (streams_[0].muxIndex < 0) {  // G.711 alone: nothing this archive can store
    pending_.clear();
    return;
  }
  const int64_t startTime = first.receivedUs / 1000000;
  const int64_t startDtsUs = ToMicros(first.dts, streams_[0].format);
  for (Stream& s : streams_) s.baseDts = FromMicros(startDtsUs, s.format);
  streams_[0].baseDts = first.dts;  // exactly: the first frame is at 0

  int error = 0;
  std::string why;
  std::string path;
  const std::string cameraDir = CameraDirectory(root, camera_);
  const std::string dayDir = DayDirectory(root, camera_, startTime);
  if (!MakeDirectory(cameraDir, &error) || !MakeDirectory(dayDir, &error)) {
    Failed(error,
           "cannot make " + (Exists(cameraDir) ? dayDir : cameraDir) + ": " + std::strerror(error));
    pending_.clear();
    return;
  }
  unsigned suffix = 1;
  for (; suffix <= MAX_SUFFIX; ++suffix) {
    path = SegmentPath(root, camera_, startTime, suffix);
    if (!Exists(path) && !Exists(path + PART_SUFFIX)) break;
  }
  auto segment = std::make_unique<SegmentFile>();
  const bool allIntra = streams_[0].format.codec == QV_CODEC_MJPEG;
  if (suffix > MAX_SUFFIX || !segment->Open(path, formats, allIntra, &error, &why)) {
    if (suffix > MAX_SUFFIX) {
      error = EEXIST;
      why = "no free name for a segment of camera " + camera_ + " at " + path;
    }
    segment->Abandon();
    Failed(error, why);
    pending_.clear();
    return;
  }
  segment_ = std::move(segment);
  segmentStartUs_ = first.receivedUs;
  segmentSuffix_ = suffix;
  segmentFrames_ = 0;
  openBytes_ = segment_->bytes();
  qvm_log(QVM_LOG_DEBUG, "camera %s: recording %s", camera_.c_str(), path.c_str());
  std::deque<Item> items;
  items.swap(pending_);
  for (Item& item : items) {
    if (!segment_) break;
    Put(std::move(item));
  }
}

void Recorder::Put(Item&& item) {
  const QvFrameHeader& h = item.header();
  Stream& s = streams_[h.streamIndex];
  if (s.muxIndex < 0 || h.dts < s.baseDts) {
    ++stats_.framesDropped;  // not in this segment, or from before its start
    return;
  }
  if (s.holding) {
    const int64_t delta = h.dts - s.held.header().dts;
    if (delta > 0) s.lastDelta = delta;
    Item previous = std::move(s.held);
    s.holding = false;
    if (!Emit(s, previous, delta > 0 ? delta : s.lastDelta)) return;
  }
  s.held = std::move(item);
  s.holding = true;
}

bool Recorder::Emit(Stream& s, const Item& item, int64_t duration) {
  const QvFrameHeader& h = item.header();
  if (duration <= 0) duration = h.duration > 0 ? h.duration : 1;
  const int64_t dts = h.dts - s.baseDts;
  const int64_t pts = (h.pts == QV_FRAME_NO_TIMESTAMP ? h.dts : h.pts) - s.baseDts;
  int error = 0;
  std::string why;
  const int64_t now = qvm::WallMicros();
  const uint8_t* data = item.data();
  size_t size = h.dataSize;
  if (s.adts) {
    AdtsFrame adts;
    if (!ParseAdts(data, size, &adts)) {
      ++stats_.framesDropped;  // not a frame MP4 can hold; the segment goes on
      return true;
    }
    data += adts.headerBytes;
    size -= adts.headerBytes;
  }
  if (!segment_->Write(s.muxIndex, data, size, pts, dts, duration,
                       (h.flags & QV_FRAME_KEY) != 0, h.receivedUs, &stats_.toFile, &error, &why)) {
    Failed(error, why);
    // What is in the file plays; the segment ends at its last whole fragment.
    std::string path = segment_->path();
    const bool kept = segment_->Abandon();
    const uint64_t bytes = segment_->bytes();
    segment_.reset();
    openBytes_ = 0;
    for (Stream& other : streams_) {
      other.muxIndex = -1;
      other.holding = false;
    }
    if (kept) PostClosed(path, bytes, true);
    return false;
  }
  if (failing_ && segment_->holdsFrames()) {
    // Written past the header: the disk takes frames again.
    failing_ = false;
    shared_->episodes->Recovered(camera_, segment_->path());
  }
  stats_.toMuxer.Add(now - h.receivedUs);
  ++stats_.framesWritten;
  if (h.streamIndex == 0) ++segmentFrames_;
  s.endDts = std::max(s.endDts, dts + duration);
  openBytes_ = segment_->bytes();
  return true;
}

void Recorder::EndSegment() {
  if (!segment_) {
    for (Stream& s : streams_) s.holding = false;
    return;
  }
  // The frames held back: their duration is the stream's last one.
  for (Stream& s : streams_) {
    if (!s.holding || !segment_) continue;
    Item last = std::move(s.held);
    s.holding = false;
    Emit(s, last, last.header().duration > 0 ? last.header().duration : s.lastDelta);
  }
  if (!segment_) return;  // a write failed
  int error = 0;
  std::string why;
  const std::string path = segment_->path();
  bool finished = segment_->Finish(&stats_.toFile, &error, &why);
  bool kept = finished;
  if (!finished) {
    Failed(error, why);
    kept = segment_->Abandon();
  } else if (failing_) {
    failing_ = false;
    shared_->episodes->Recovered(camera_, path);
  }
  const uint64_t bytes = segment_->bytes();
  segment_.reset();
  openBytes_ = 0;
  for (Stream& s : streams_) s.muxIndex = -1;
  if (kept) PostClosed(path, bytes, !finished);
}

void Recorder::Failed(int error, const std::string& why) {
  failing_ = true;
  lastAttempt_ = SteadyClock::now();
  shared_->episodes->Failed(camera_, why);
  if (error == ENOSPC || error == EDQUOT) shared_->retention->Nudge();
}

void Recorder::PostClosed(const std::string& path, uint64_t bytes, bool cutShort) {
  const int64_t durationUs =
      streams_.empty() ? 0 : ToMicros(streams_[0].endDts, streams_[0].format);
  ++stats_.segments;
  stats_.bytesInFiles += bytes;
  const int64_t startTime = segmentStartUs_ / 1000000;
  shared_->retention->Add(camera_, startTime, segmentSuffix_, bytes);
  qvm_log(QVM_LOG_DEBUG, "camera %s: closed %s (%.1f s, %s)%s", camera_.c_str(), path.c_str(),
          static_cast<double>(durationUs) / 1e6, qvm::FormatBytes(bytes).c_str(),
          cutShort ? ", cut short by a write error" : "");
  std::vector<uint8_t> payload(sizeof(QvSegmentEvent) + path.size() + 1, 0);
  QvSegmentEvent event;
  std::memset(&event, 0, sizeof event);
  event.magic = QV_SEGMENT_MAGIC;
  event.version = QV_RECORDING_VERSION;
  event.size = sizeof event;
  event.startTime = startTime;
  event.startTimeUs = segmentStartUs_;
  event.bytes = bytes;
  event.durationMs = static_cast<uint32_t>(std::max<int64_t>(durationUs / 1000, 0));
  event.frames = segmentFrames_;
  event.session = session_;
  event.pathLength = static_cast<uint32_t>(path.size());
  std::snprintf(event.camera, sizeof event.camera, "%s", camera_.c_str());
  event.flags = cutShort ? QV_SEGMENT_CUT_SHORT : 0;
  std::memcpy(payload.data(), &event, sizeof event);
  std::memcpy(payload.data() + sizeof event, path.data(), path.size());
  shared_->host->Post(QV_RECORDING_SELECT, QV_SEGMENT_CLOSED_TYPE, 0, payload.data(),
                      static_cast<uint32_t>(payload.size()));
}

}  // namespace archive
