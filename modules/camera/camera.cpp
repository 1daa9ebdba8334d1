/*
 * Carries one camera's frames over two threads: Run, on the capture thread, reads them from an
 * IngestSession and Deliver puts them in the queue, while Serve, on its caller's thread, pops them
 * and posts them to the host. When either side loses a frame it goes on dropping until the next
 * key frame of stream 0 and marks that one as a discontinuity. mu guards what Serve shares with
 * the other threads about its own state: serving, readerLost and readerLostAt. Stop has to come
 * before Join, which otherwise waits for a loop that has no reason to end.
 */
#include "modules/camera/camera.h"

#include <qvserver/qvframe.h>
#include <qvserver/qvrecording.h>

#include <cstring>

#include "modules/camera/backoff.h"
#include "modules/camera/ingest_session.h"
#include "modules/common/av_util.h"
#include "modules/common/ini_file.h"
#include "modules/common/log.h"
#include "modules/common/url.h"

namespace camera {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A paced post refused for want of memory is tried again this often, for
// at most this long, before the frame is dropped.
constexpr std::chrono::milliseconds NO_MEMORY_RETRY{50};
// 20 attempts 50 ms apart hold one frame for about a second.
constexpr int NO_MEMORY_ATTEMPTS = 20;
// A stream another module cancelled is opened again after this pause.
constexpr std::chrono::seconds REOPEN_AFTER{1};
// Dropped frames are reported at most this often.
constexpr std::chrono::seconds DROP_NOTE_INTERVAL{60};

// A key flag on another stream does not count, so an audio frame cannot end a run of drops.
bool StartsDecoding(const QvFrameHeader& h) {
  return h.streamIndex == 0 && (h.flags & QV_FRAME_KEY) != 0;
}

// Text longer than the field is cut, and the result is still terminated.
void Copy(char* to, size_t size, const std::string& text) {
  std::snprintf(to, size, "%s", text.c_str());
}

}  // namespace

Camera::Camera(CameraConfig settings, uint32_t streamKey, const qvm::Host* hostLink,
               uint64_t jitterSeed)
    : config(std::move(settings)),
      key(streamKey),
      host(hostLink),
      seed(jitterSeed),
      maskedUrl(qvm::MaskCredentials(config.url)) {}

Camera::~Camera() {
  Stop();
  Join();
}

void Camera::Start() {
  capture = std::thread([this] { Run(); });
}

// Both are needed: the stop flag ends Run and its sleeps, and closing the queue releases a Serve
// that waits in Pop.
void Camera::Stop() {
  stop.Stop();
  queue.Close();
}

void Camera::Join() {
  if (capture.joinable()) capture.join();
}

// The loop checks serving again after each wake-up, which may be spurious. False means that Serve
// was still running at the deadline.
bool Camera::WaitServeEnded(SteadyClock::time_point deadline) {
  qvm::MutexLock lock(&mu);
  while (serving && SteadyClock::now() < deadline) serveEnded.WaitUntil(deadline);
  return !serving;
}

int32_t Camera::OpenStream() const {
  return host->OpenStream(EVENT_SELECT_1, CAMERA_OPEN_TYPE, key, config.name.data(),
                          static_cast<uint32_t>(config.name.size()));
}

void Camera::Serve() {
  {
    qvm::MutexLock lock(&mu);
    if (serving || stop.stopped()) return;  // one Read call per stream at a time
    serving = true;
    readerLost = false;
  }
  bool skipToKey = false;
  Frame frame;
  while (queue.Pop(&frame)) {
    auto* h = reinterpret_cast<QvFrameHeader*>(frame.data());
    if (skipToKey) {
      if (!StartsDecoding(*h)) {
        ++dropped;
        continue;
      }
      h->flags |= QV_FRAME_DISCONTINUITY;
      skipToKey = false;
    }
    int32_t verdict = POST_NO_MEMORY;
    for (int attempt = 0; attempt < NO_MEMORY_ATTEMPTS; ++attempt) {
      verdict = host->Post(QV_FRAME_SELECT, QV_FRAME_TYPE, key, frame.data(),
                           static_cast<uint32_t>(frame.size()));
      if (verdict != POST_NO_MEMORY) break;
      // When the sleep is cut short the verdict is still POST_NO_MEMORY, so the frame is counted
      // as dropped below.
      if (!stop.SleepUntil(SteadyClock::now() + NO_MEMORY_RETRY)) break;
    }
    if (verdict == POST_ACCEPTED) {
      ++posted;
    } else if (verdict == POST_NO_MEMORY) {
      ++dropped;
      // Later frames may refer to the lost one, so posting them would give a decoder nothing it
      // can use.
      skipToKey = true;
    } else {
      break;  // the stream was cancelled, or the core stops
    }
  }
  qvm::MutexLock lock(&mu);
  serving = false;
  // Leaving the loop without a stop means that the host refused the stream; the time noted here
  // starts the pause in ReopenIfNeeded.
  if (!stop.stopped()) {
    readerLost = true;
    readerLostAt = SteadyClock::now();
  }
  // mu is still held, so a waiter in WaitServeEnded cannot return before this call is done.
  serveEnded.SignalAll();
}

// Called by Run after each delivered frame, so a lost stream is opened again only while the camera
// delivers. The lock is released before OpenStream because Serve takes mu too.
void Camera::ReopenIfNeeded() {
  {
    qvm::MutexLock lock(&mu);
    if (!readerLost || SteadyClock::now() - readerLostAt < REOPEN_AFTER) return;
    readerLost = false;
  }
  qvm_log(QVM_LOG_WARNING,
          "camera %s: its stream was cancelled by another module; opening it again",
          config.name.c_str());
  OpenStream();
}

void Camera::Deliver(Frame&& frame) {
  auto* h = reinterpret_cast<QvFrameHeader*>(frame.data());
  ++received;
  if (dropping) {
    if (!StartsDecoding(*h)) {
      ++dropped;
      ++droppedSinceNote;
      return;
    }
    h->flags |= QV_FRAME_DISCONTINUITY;
  }
  // A key frame that the full queue refuses leaves dropping set, and the wait goes on to the next
  // key frame.
  if (queue.Push(std::move(frame))) {
    dropping = false;
    return;
  }
  if (stop.stopped()) return;  // the queue is closed: not a drop
  ++dropped;
  ++droppedSinceNote;
  // Only the start of a run of drops can log. Within the interval the count keeps adding up and
  // appears in the next note.
  if (!dropping && SteadyClock::now() - lastDropNote >= DROP_NOTE_INTERVAL) {
    qvm_log(QVM_LOG_WARNING,
            "camera %s: the bus does not take its frames as fast as they come; dropping frames "
            "until the next key frame (%llu dropped since the last note)",
            config.name.c_str(), static_cast<unsigned long long>(droppedSinceNote));
    lastDropNote = SteadyClock::now();
    droppedSinceNote = 0;
  }
  dropping = true;
}

void Camera::Report(State now, uint32_t sessionNumber, const std::string& reason,
                    std::chrono::milliseconds retry) {
  const char* name = config.name.c_str();
  const double seconds = static_cast<double>(retry.count()) / 1000.0;
  if (now == State::UP) {
    qvm_log(QVM_LOG_INFO, "camera %s up: %s (%s), session %u", name, maskedUrl.c_str(),
            reason.c_str(), sessionNumber);
  } else if (state != State::DOWN) {
    qvm_log(QVM_LOG_WARNING, "camera %s down: %s: %s; next attempt in %.1f s", name,
            maskedUrl.c_str(), reason.c_str(), seconds);
  } else {
    // Still down: a new reason is worth a line, the same one only in debug.
    qvm_log(reason != lastReason ? QVM_LOG_WARNING : QVM_LOG_DEBUG,
            "camera %s still down: %s; next attempt in %.1f s", name, reason.c_str(), seconds);
    lastReason = reason;
    // Returns before the event is built: repeated failures reach the log but are not posted as
    // state changes.
    return;
  }
  lastReason = reason;
  state = now;
  QvCameraStateEvent event;
  // Clears padding and the unused ends of the text fields too, since the whole struct is posted as
  // bytes.
  std::memset(&event, 0, sizeof event);
  event.magic = QV_CAMERA_STATE_MAGIC;
  event.version = QV_RECORDING_VERSION;
  event.size = sizeof event;
  event.state = now == State::UP ? QV_CAMERA_UP : QV_CAMERA_DOWN;
  event.session = sessionNumber;
  event.time = qvm::WallMicros() / 1000000;
  Copy(event.camera, sizeof event.camera, config.name);
  Copy(event.url, sizeof event.url, maskedUrl);
  Copy(event.reason, sizeof event.reason, reason);
  host->Post(QV_RECORDING_SELECT, QV_CAMERA_STATE_TYPE, 0, &event, sizeof event);
}

void Camera::Run() {
  Backoff backoff(seed);
  while (!stop.stopped()) {
    // session grows only when Open succeeds, so failed attempts reuse a number: after session 4,
    // each try is 5 until one opens. sequence is passed by pointer and outlives the session.
    IngestSession ingest(config, &stop, session + 1, &sequence);
    std::string reason;
    bool up = false;
    if (ingest.Open(&reason)) {
      ++session;
      dropping = false;
      Frame frame;
      uint64_t bytesBefore = 0;
      while (ingest.Next(&frame, &reason)) {
        // bytesReceived is a running total for this session, so only the growth is added: 1000 and
        // then 1500 adds 500 the second time.
        bytes += ingest.bytesReceived() - bytesBefore;
        bytesBefore = ingest.bytesReceived();
        Deliver(std::move(frame));
        // Up means that a frame arrived, not just that Open succeeded. A camera that connects but
        // sends nothing keeps its growing retry wait.
        if (!up) {
          up = true;
          backoff.Reset();
          Report(State::UP, session, ingest.Describe(), {});
        }
        ReopenIfNeeded();
      }
    }
    // Checked before the report, so a shutdown is not announced as a camera failure.
    if (stop.stopped()) break;
    const std::chrono::milliseconds retry = backoff.Next();
    Report(State::DOWN, session, reason, retry);
    stop.SleepUntil(SteadyClock::now() + retry);
  }
}

// The counters are read one after another while the threads run, and frames still in the queue are
// neither posted nor dropped, so the numbers need not add up.
std::string Camera::Summary() const {
  return std::to_string(received.load()) + " frames received, " + std::to_string(posted.load()) +
         " posted, " + std::to_string(dropped.load()) + " dropped, " +
         qvm::FormatBytes(bytes.load()) + " received";
}

}  // namespace camera
