/*
 * Moves one camera's frames from the dispatcher thread to a writer thread and from there into
 * segment files. Enqueue copies a frame into the queue; Run takes it out under mu and hands it,
 * unlocked, to Handle, which decides whether a segment starts, ends or goes on. StartSegment gives
 * the streams a common zero point and replays the pending frames through Put, which holds one
 * frame per stream until the next one shows its duration; Emit then writes it. A segment ends in
 * EndSegment or in a failed Emit, and both report a kept file through PostClosed.
 */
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

// A codec refused here keeps muxIndex -1 in StartSegment, and Put then drops its frames while the
// other streams are still recorded.
bool Recordable(uint32_t codec) {
  return codec == QV_CODEC_H264 || codec == QV_CODEC_H265 || codec == QV_CODEC_MJPEG ||
         codec == QV_CODEC_AAC;
}

// Rounds to the nearest microsecond without overflowing in between: 45000 ticks of 1/90000 give
// 500000. The divisions rely on Handle having refused time bases with a zero in them.
int64_t ToMicros(int64_t v, const StreamFormat& f) {
  return av_rescale_q(v, AVRational{f.timeBaseNum, f.timeBaseDen}, AVRational{1, 1000000});
}

int64_t FromMicros(int64_t us, const StreamFormat& f) {
  return av_rescale_q(us, AVRational{1, 1000000}, AVRational{f.timeBaseNum, f.timeBaseDen});
}

// Uses lstat, so a dangling symbolic link also counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Makes `directory` below an existing parent; the archive root itself is
// never made (an unmounted disk must not be recorded onto its mount point).
bool MakeDirectory(const std::string& directory, int* error) {
  // EEXIST is the usual outcome: only the first segment of a camera or of a day really makes a
  // directory.
  if (mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST) return true;
  *error = errno;
  return false;
}

}  // namespace

Recorder::Recorder(std::string camera, uint32_t poster, uint32_t key, RecorderShared* sharedState)
    : cameraName(std::move(camera)), sender(poster), streamKey(key), shared(sharedState) {}

// The writer must have ended before the members it uses go away, and destroying a joinable
// std::thread would end the process. Both calls may be repeated, so an earlier Stop and Join do no
// harm.
Recorder::~Recorder() {
  Stop();
  Join();
}

void Recorder::Start() {
  writer = std::thread([this] { Run(); });
}

void Recorder::Stop() {
  qvm::MutexLock lock(&mu);
  stopping = true;
  ready.SignalAll();
}

void Recorder::Join() {
  if (writer.joinable()) writer.join();
}

// Refuses a frame for one of three reasons, tested in this order: a pause, a gap still waiting for
// its key frame, or a full queue. The counters are atomics kept apart from figures, which belongs
// to the writer thread until Run adds them in at its end.
void Recorder::Enqueue(const QvFrameHeader& h, const void* payload, uint32_t length) {
  if (isPaused) {
    ++pausedIn;
    return;
  }
  if (dropping && !StartsSegment(h)) {
    ++droppedIn;
    bytesDroppedIn += h.dataSize;
    return;
  }
  // The limits are tested before the copy, with the new frame included: at 33000000 queued bytes a
  // frame of 600000 would pass the 33554432 allowed for one camera and is dropped. The lock covers
  // the test only, since the writer can do no more than lower the queue in the meantime.
  const bool full = [&] {
    qvm::MutexLock lock(&mu);
    return queued + length > MAX_QUEUED_BYTES ||
           shared->queuedBytes.load() + length > MAX_TOTAL_QUEUED;
  }();
  if (full) {
    ++droppedIn;
    bytesDroppedIn += h.dataSize;
    // Only the frame that opens a gap can log; the later ones find dropping already set.
    if (!dropping && SteadyClock::now() - lastDropNote >= DROP_NOTE_INTERVAL) {
      qvm_log(QVM_LOG_WARNING,
              "camera %s: the disk does not keep up; frames are dropped up to the next key "
              "frame, and the segment is cut there",
              cameraName.c_str());
      lastDropNote = SteadyClock::now();
    }
    dropping = true;
    return;
  }
  Item item;
  // The padding is there because FFmpeg's bitstream readers may read past the end of the data; it
  // has to be zeroed.
  item.bytes.reset(new uint8_t[length + AV_INPUT_BUFFER_PADDING_SIZE]);
  std::memcpy(item.bytes.get(), payload, length);
  std::memset(item.bytes.get() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  item.length = length;
  if (dropping) {
    // The first frame after a gap: the writer cuts the segment here.
    reinterpret_cast<QvFrameHeader*>(item.bytes.get())->flags |= QV_FRAME_DISCONTINUITY;
    dropping = false;
  }
  // Counted before the frame is visible to the writer. The other way round, the writer could
  // subtract first and wrap the unsigned total, which would make every camera's queue look full.
  shared->queuedBytes += length;
  qvm::MutexLock lock(&mu);
  queued += length;
  queue.push_back(std::move(item));
  ready.Signal();
}

void Recorder::SetPaused(bool paused) {
  // A repeated command must not queue a second marker.
  if (paused == isPaused) return;
  isPaused = paused;
  if (!paused) return;  // the next key frame starts a segment: there is none open
  // The marker has length 0, so it changes neither byte count and is queued even when the queue is
  // full. A resume that follows quickly still leaves a cut, because the marker stays ahead of the
  // new frames.
  Item marker;
  marker.pause = true;
  qvm::MutexLock lock(&mu);
  queue.push_back(std::move(marker));
  ready.Signal();
}

// Takes one item per turn, and handles it after the lock is released so that Enqueue does not wait
// for disk work. The timeout lets the loop notice an idle stream when nothing arrives.
void Recorder::Run() {
  lastFrame = SteadyClock::now();
  for (;;) {
    Item item;
    bool got = false;
    {
      qvm::MutexLock lock(&mu);
      const auto deadline = SteadyClock::now() + TICK;
      while (queue.empty() && !stopping && SteadyClock::now() < deadline) ready.WaitUntil(deadline);
      // Stopping alone does not end the loop: the queue is emptied first, so frames accepted
      // before Stop are still handled.
      if (queue.empty() && stopping) break;
      if (!queue.empty()) {
        item = std::move(queue.front());
        queue.pop_front();
        // The bytes leave both limits here. Frames that later wait in pending or in a stream's
        // held slot are no longer counted.
        queued -= item.length;
        shared->queuedBytes -= item.length;
        got = true;
      }
    }
    if (got && item.pause) {
      // Closed as at the end of a session: what was held back is written.
      EndSegment();
      pending.clear();
    } else if (got) {
      lastFrame = SteadyClock::now();
      // Idle time is tested only on turns without an item, so with a TICK of 500 ms a silent
      // segment closes roughly 5 to 5.5 s after its last frame.
      Handle(std::move(item));
    } else if (segment && SteadyClock::now() - lastFrame >= IDLE_CLOSE) {
      qvm_log(QVM_LOG_DEBUG, "camera %s: no frame for %lld s, closing the segment",
              cameraName.c_str(), static_cast<long long>(IDLE_CLOSE.count()));
      EndSegment();
    }
  }
  EndSegment();
  // Handle never saw these frames, so adding them once here counts none twice. Readers of stats()
  // must wait for Join.
  figures.framesIn += droppedIn.load() + pausedIn.load();
  figures.framesPaused += pausedIn.load();
  figures.framesDropped += droppedIn.load();
  figures.bytesIn += bytesDroppedIn.load();
}

// Refreshes the stream's format from each frame, but its parameters only from frames that carry
// them; known stays false until then. The reference into streams is taken after the resize, which
// may move the elements.
void Recorder::Learn(const QvFrameHeader& h) {
  if (h.streamIndex >= streams.size()) streams.resize(h.streamIndex + 1);
  Stream& s = streams[h.streamIndex];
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
    // AAC without parameters may carry ADTS headers, from which the configuration is built. If
    // that fails, the stream is known with empty parameters, and StartSegment leaves it out
    // instead of waiting for it.
    if (h.codec == QV_CODEC_AAC && h.parametersSize == 0 &&
        ParseAdts(qv_frame_data(&h), h.dataSize, &adts)) {
      f.parameters = adts.config;
      s.adts = true;
    }
  }
}

bool Recorder::AllKnown() const {
  for (uint32_t i = 0; i < streamCount; ++i)
    if (i >= streams.size() || !streams[i].known) return false;
  return true;
}

// The reference h points into the item's heap buffer, so it stays valid when the item itself is
// moved into pending.
void Recorder::Handle(Item&& item) {
  const QvFrameHeader& h = item.header();
  ++figures.framesIn;
  figures.bytesIn += h.dataSize;
  // These limits protect the later steps: the time base must fit the int fields of AVRational and
  // not divide by zero, and the stream index sets how far Learn grows streams.
  if (h.timeBaseNum == 0 || h.timeBaseDen == 0 || h.timeBaseNum > INT32_MAX ||
      h.timeBaseDen > INT32_MAX || h.streamIndex >= 16) {
    ++figures.framesDropped;
    return;
  }
  if (h.session != session || (h.flags & QV_FRAME_DISCONTINUITY)) {
    // Must come before streams and session change: closing still writes held frames with the old
    // streams, and the event carries the old session number.
    EndSegment();
    pending.clear();
    if (h.session != session) {
      streams.clear();
      session = h.session;
    }
  }
  // A frame may have an index beyond its own stream count; AllKnown must then wait for that stream
  // as well.
  streamCount = std::max(h.streamCount, h.streamIndex + 1);
  Learn(h);
  Stream& s = streams[h.streamIndex];
  // New parameters for a stream in the open segment: the file cannot change
  // them, so the segment ends here and the next starts with them.
  if (segment && s.muxIndex >= 0 && (h.flags & QV_FRAME_NEW_PARAMETERS) &&
      s.format.parameters != s.segmentParameters)
    EndSegment();

  if (!segment) {
    const bool starts = StartsSegment(h);
    if (starts) {
      // A later key frame replaces what was collected, so pending always begins with a key frame
      // of stream 0. When that key frame is refused below, pending stays empty and the frames
      // depending on it are dropped too.
      pending.clear();
      if (shared->retention->paused() ||
          (failing && SteadyClock::now() - lastAttempt < RETRY_INTERVAL)) {
        ++figures.framesDropped;
        return;
      }
    } else if (pending.empty()) {
      ++figures.framesDropped;
      return;
    }
    pending.push_back(std::move(item));
    const int64_t waited = pending.back().header().receivedUs - pending.front().header().receivedUs;
    if (AllKnown() || waited >= PARAMETER_WAIT_US) StartSegment();
    return;
  }
  if (StartsSegment(h)) {
    const Stream& first = streams[0];
    // The length is tested at key frames only, so segments run over: with a limit of 60 s and a
    // key frame every 7 s, the cut comes at 63 s.
    const int64_t elapsedUs = ToMicros(h.dts - first.baseDts, first.format);
    if (elapsedUs >= static_cast<int64_t>(shared->config.segmentSeconds) * 1000000 ||
        shared->retention->paused()) {
      EndSegment();
      if (shared->retention->paused()) {
        ++figures.framesDropped;
        return;
      }
      pending.push_back(std::move(item));
      StartSegment();
      return;
    }
  }
  Put(std::move(item));
}

// Needs a non-empty pending that begins with a frame of stream 0. Each way out leaves pending
// empty, and segment is set only once the file is open.
void Recorder::StartSegment() {
  const QvFrameHeader& first = pending.front().header();
  const std::string& root = shared->config.root;
  lastAttempt = SteadyClock::now();
  std::vector<StreamFormat> formats;
  for (Stream& s : streams) {
    s.muxIndex = -1;
    s.holding = false;
    if (!s.known) continue;
    if (s.format.codec == QV_CODEC_AAC && s.format.parameters.empty()) {
      if (!warnedAac) {
        qvm_log(QVM_LOG_WARNING,
                "camera %s: its AAC audio is not recorded (it comes without its configuration)",
                cameraName.c_str());
        warnedAac = true;
      }
      continue;
    }
    if (!Recordable(s.format.codec)) {
      if (!warnedG711) {
        qvm_log(QVM_LOG_WARNING,
                "camera %s: its G.711 audio is not recorded (this FFmpeg's MP4 muxer cannot "
                "store G.711)",
                cameraName.c_str());
        warnedG711 = true;
      }
      continue;
    }
    // Output numbers count only the streams that are stored: H.264, G.711 and AAC at indexes 0, 1
    // and 2 get 0, -1 and 1.
    s.muxIndex = static_cast<int>(formats.size());
    s.segmentParameters = s.format.parameters;
    s.endDts = 0;
    formats.push_back(s.format);
  }
  if (streams[0].muxIndex < 0) {  // G.711 alone: nothing this archive can store
    pending.clear();
    return;
  }
  const int64_t startTime = first.receivedUs / 1000000;
  // All streams share one start instant, which keeps them in step. A first video dts of 90000 at
  // 1/90000 is 1000000 us, so audio at 1/48000 gets the base 48000.
  const int64_t startDtsUs = ToMicros(first.dts, streams[0].format);
  for (Stream& s : streams) s.baseDts = FromMicros(startDtsUs, s.format);
  streams[0].baseDts = first.dts;  // exactly: the first frame is at 0

  int error = 0;
  std::string why;
  std::string path;
  const std::string cameraDir = CameraDirectory(root, cameraName);
  const std::string dayDir = DayDirectory(root, cameraName, startTime);
  // Tried for each segment, since the day may have changed and retention removes day directories
  // it has emptied.
  if (!MakeDirectory(cameraDir, &error) || !MakeDirectory(dayDir, &error)) {
    Failed(error,
           "cannot make " + (Exists(cameraDir) ? dayDir : cameraDir) + ": " + std::strerror(error));
    pending.clear();
    return;
  }
  unsigned suffix = 1;
  // Two segments can start within one second, for instance after a cut. A name whose unfinished
  // file exists is taken as well.
  for (; suffix <= MAX_SUFFIX; ++suffix) {
    path = SegmentPath(root, cameraName, startTime, suffix);
    if (!Exists(path) && !Exists(path + PART_SUFFIX)) break;
  }
  auto opened = std::make_unique<SegmentFile>();
  const bool allIntra = streams[0].format.codec == QV_CODEC_MJPEG;
  if (suffix > MAX_SUFFIX || !opened->Open(path, formats, allIntra, &error, &why)) {
    if (suffix > MAX_SUFFIX) {
      error = EEXIST;
      why = "no free name for a segment of camera " + cameraName + " at " + path;
    }
    opened->Abandon();
    Failed(error, why);
    pending.clear();
    return;
  }
  segment = std::move(opened);
  segmentStartUs = first.receivedUs;
  segmentSuffix = suffix;
  segmentFrames = 0;
  bytesOpen = segment->bytes();
  qvm_log(QVM_LOG_DEBUG, "camera %s: recording %s", cameraName.c_str(), path.c_str());
  std::deque<Item> items;
  items.swap(pending);
  for (Item& item : items) {
    // A failed write inside Put resets segment; the remaining frames have no file to go to.
    if (!segment) break;
    Put(std::move(item));
  }
}

// Writes the previous frame of the stream, not this one. With dts 3000 held and 6000 arriving, the
// held frame gets duration 3000. If dts does not advance, the last good delta is used instead.
void Recorder::Put(Item&& item) {
  const QvFrameHeader& h = item.header();
  Stream& s = streams[h.streamIndex];
  if (s.muxIndex < 0 || h.dts < s.baseDts) {
    ++figures.framesDropped;  // not in this segment, or from before its start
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

// Returns false only when the write failed, in which case the segment is already gone and callers
// must not touch it. A duration of 0 or less falls back to the header's, then to one tick.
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
  // MP4 keeps the AAC configuration once in the file header, so the ADTS header in front of each
  // frame is cut off.
  if (s.adts) {
    AdtsFrame adts;
    if (!ParseAdts(data, size, &adts)) {
      ++figures.framesDropped;  // not a frame MP4 can hold; the segment goes on
      return true;
    }
    data += adts.headerBytes;
    size -= adts.headerBytes;
  }
  if (!segment->Write(s.muxIndex, data, size, pts, dts, duration, (h.flags & QV_FRAME_KEY) != 0,
                      h.receivedUs, &figures.toFile, &error, &why)) {
    Failed(error, why);
    // What is in the file plays; the segment ends at its last whole fragment.
    std::string path = segment->path();
    const bool kept = segment->Abandon();
    const uint64_t bytes = segment->bytes();
    segment.reset();
    bytesOpen = 0;
    // No stream may refer to the closed file; frames held for it are given up with it.
    for (Stream& other : streams) {
      other.muxIndex = -1;
      other.holding = false;
    }
    if (kept) PostClosed(path, bytes, true);
    return false;
  }
  // An open file alone does not end the failure, as a header may still fit on a full disk.
  if (failing && segment->holdsFrames()) {
    // Written past the header: the disk takes frames again.
    failing = false;
    shared->episodes->Recovered(cameraName, segment->path());
  }
  figures.toMuxer.Add(now - h.receivedUs);
  ++figures.framesWritten;
  if (h.streamIndex == 0) ++segmentFrames;
  s.endDts = std::max(s.endDts, dts + duration);
  bytesOpen = segment->bytes();
  return true;
}

// Can be called with nothing open; it then just forgets held frames, which belong to no later
// segment.
void Recorder::EndSegment() {
  if (!segment) {
    for (Stream& s : streams) s.holding = false;
    return;
  }
  // The frames held back: their duration is the stream's last one.
  for (Stream& s : streams) {
    // An Emit in this loop may fail and reset segment, so it is tested again for each stream.
    if (!s.holding || !segment) continue;
    Item last = std::move(s.held);
    s.holding = false;
    // The header's own duration comes first, then the last delta seen.
    Emit(s, last, last.header().duration > 0 ? last.header().duration : s.lastDelta);
  }
  if (!segment) return;  // a write failed
  int error = 0;
  std::string why;
  const std::string path = segment->path();
  bool finished = segment->Finish(&figures.toFile, &error, &why);
  bool kept = finished;
  if (!finished) {
    Failed(error, why);
    kept = segment->Abandon();
  } else if (failing) {
    // A short segment may reach the disk only in Finish, so recovery is noted here too.
    failing = false;
    shared->episodes->Recovered(cameraName, path);
  }
  const uint64_t bytes = segment->bytes();
  segment.reset();
  bytesOpen = 0;
  for (Stream& s : streams) s.muxIndex = -1;
  if (kept) PostClosed(path, bytes, !finished);
}

// The retry interval counts from the failure, not from the opening of the segment. A full disk or
// quota also wakes retention at once, rather than at its next regular pass.
void Recorder::Failed(int error, const std::string& why) {
  failing = true;
  lastAttempt = SteadyClock::now();
  shared->episodes->Failed(cameraName, why);
  if (error == ENOSPC || error == EDQUOT) shared->retention->Nudge();
}

// Reads the stream ends, start time, suffix and frame count of the segment just closed, so it has
// to run before the next StartSegment resets them.
void Recorder::PostClosed(const std::string& path, uint64_t bytes, bool cutShort) {
  const int64_t durationUs = streams.empty() ? 0 : ToMicros(streams[0].endDts, streams[0].format);
  ++figures.segments;
  figures.bytesInFiles += bytes;
  const int64_t startTime = segmentStartUs / 1000000;
  shared->retention->Add(cameraName, startTime, segmentSuffix, bytes);
  qvm_log(QVM_LOG_DEBUG, "camera %s: closed %s (%.1f s, %s)%s", cameraName.c_str(), path.c_str(),
          static_cast<double>(durationUs) / 1e6, qvm::FormatBytes(bytes).c_str(),
          cutShort ? ", cut short by a write error" : "");
  // The extra zero byte ends the path as a C string; pathLength does not count it.
  std::vector<uint8_t> payload(sizeof(QvSegmentEvent) + path.size() + 1, 0);
  QvSegmentEvent event;
  std::memset(&event, 0, sizeof event);
  event.magic = QV_SEGMENT_MAGIC;
  event.version = QV_RECORDING_VERSION;
  event.size = sizeof event;
  event.startTime = startTime;
  event.startTimeUs = segmentStartUs;
  event.bytes = bytes;
  event.durationMs = static_cast<uint32_t>(std::max<int64_t>(durationUs / 1000, 0));
  event.frames = segmentFrames;
  event.session = session;
  event.pathLength = static_cast<uint32_t>(path.size());
  std::snprintf(event.camera, sizeof event.camera, "%s", cameraName.c_str());
  event.flags = cutShort ? QV_SEGMENT_CUT_SHORT : 0;
  std::memcpy(payload.data(), &event, sizeof event);
  std::memcpy(payload.data() + sizeof event, path.data(), path.size());
  shared->host->Post(QV_RECORDING_SELECT, QV_SEGMENT_CLOSED_TYPE, 0, payload.data(),
                     static_cast<uint32_t>(payload.size()));
}

}  // namespace archive
