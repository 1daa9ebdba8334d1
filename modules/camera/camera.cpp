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
constexpr int NO_MEMORY_ATTEMPTS = 20;
// A stream another module cancelled is opened again after this pause.
constexpr std::chrono::seconds REOPEN_AFTER{1};
// Dropped frames are reported at most this often.
constexpr std::chrono::seconds DROP_NOTE_INTERVAL{60};

bool StartsDecoding(const QvFrameHeader& h) {
  return h.streamIndex == 0 && (h.flags & QV_FRAME_KEY) != 0;
}

void Copy(char* to, size_t size, const std::string& text) {
  std::snprintf(to, size, "%s", text.c_str());
}

}  // namespace

Camera::Camera(CameraConfig config, uint32_t streamKey, const qvm::Host* host, uint64_t seed)
    : config_(std::move(config)),
      streamKey_(streamKey),
      host_(host),
      seed_(seed),
      maskedUrl_(qvm::MaskCredentials(config_.url)) {}

Camera::~Camera() {
  Stop();
  Join();
}

void Camera::Start() {
  capture_ = std::thread([this] { Run(); });
}

void Camera::Stop() {
  stop_.Stop();
  queue_.Close();
}

void Camera::Join() {
  if (capture_.joinable()) capture_.join();
}

bool Camera::WaitServeEnded(SteadyClock::time_point deadline) {
  qvm::MutexLock lock(&mu_);
  while (serving_ && SteadyClock::now() < deadline) serveEnded_.WaitUntil(deadline);
  return !serving_;
}

int32_t Camera::OpenStream() const {
  return host_->OpenStream(EVENT_SELECT_1, CAMERA_OPEN_TYPE, streamKey_, config_.name.data(),
                           static_cast<uint32_t>(config_.name.size()));
}

void Camera::Serve() {
  {
    qvm::MutexLock lock(&mu_);
    if (serving_ || stop_.stopped()) return;  // one Read call per stream at a time
    serving_ = true;
    readerLost_ = false;
  }
  bool skipToKey = false;
  Frame frame;
  while (queue_.Pop(&frame)) {
    auto* h = reinterpret_cast<QvFrameHeader*>(frame.data());
    if (skipToKey) {
      if (!StartsDecoding(*h)) {
        ++dropped_;
        continue;
      }
      h->flags |= QV_FRAME_DISCONTINUITY;
      skipToKey = false;
    }
    int32_t verdict = POST_NO_MEMORY;
    for (int attempt = 0; attempt < NO_MEMORY_ATTEMPTS; ++attempt) {
      verdict = host_->Post(QV_FRAME_SELECT, QV_FRAME_TYPE, streamKey_, frame.data(),
                            static_cast<uint32_t>(frame.size()));
      if (verdict != POST_NO_MEMORY) break;
      if (!stop_.SleepUntil(SteadyClock::now() + NO_MEMORY_RETRY)) break;
    }
    if (verdict == POST_ACCEPTED) {
      ++posted_;
    } else if (verdict == POST_NO_MEMORY) {
      ++dropped_;
      skipToKey = true;
    } else {
      break;  // the stream was cancelled, or the core stops
    }
  }
  qvm::MutexLock lock(&mu_);
  serving_ = false;
  if (!stop_.stopped()) {
    readerLost_ = true;
    readerLostAt_ = SteadyClock::now();
  }
  serveEnded_.SignalAll();
}

void Camera::ReopenIfNeeded() {
  {
    qvm::MutexLock lock(&mu_);
    if (!readerLost_ || SteadyClock::now() - readerLostAt_ < REOPEN_AFTER) return;
    readerLost_ = false;
  }
  qvm_log(QVM_LOG_WARNING,
          "camera %s: its stream was cancelled by another module; opening it again",
          config_.name.c_str());
  OpenStream();
}

void Camera::Deliver(Frame&& frame) {
  auto* h = reinterpret_cast<QvFrameHeader*>(frame.data());
  ++received_;
  if (dropping_) {
    if (!StartsDecoding(*h)) {
      ++dropped_;
      ++droppedSinceNote_;
      return;
    }
    h->flags |= QV_FRAME_DISCONTINUITY;
  }
  if (queue_.Push(std::move(frame))) {
    dropping_ = false;
    return;
  }
  if (stop_.stopped()) return;  // the queue is closed: not a drop
  ++dropped_;
  ++droppedSinceNote_;
  if (!dropping_ && SteadyClock::now() - lastDropNote_ >= DROP_NOTE_INTERVAL) {
    qvm_log(QVM_LOG_WARNING,
            "camera %s: the bus does not take its frames as fast as they come; dropping frames "
            "until the next key frame (%llu dropped since the last note)",
            config_.name.c_str(), static_cast<unsigned long long>(droppedSinceNote_));
    lastDropNote_ = SteadyClock::now();
    droppedSinceNote_ = 0;
  }
  dropping_ = true;
}

void Camera::Report(State state, uint32_t session, const std::string& reason,
                    std::chrono::milliseconds retry) {
  const char* name = config_.name.c_str();
  const double seconds = static_cast<double>(retry.count()) / 1000.0;
  if (state == State::UP) {
    qvm_log(QVM_LOG_INFO, "camera %s up: %s (%s), session %u", name, maskedUrl_.c_str(),
            reason.c_str(), session);
  } else if (state_ != State::DOWN) {
    qvm_log(QVM_LOG_WARNING, "camera %s down: %s: %s; next attempt in %.1f s", name,
            maskedUrl_.c_str(), reason.c_str(), seconds);
  } else {
    // Still down: a new reason is worth a line, the same one only in debug.
    qvm_log(reason != lastReason_ ? QVM_LOG_WARNING : QVM_LOG_DEBUG,
            "camera %s still down: %s; next attempt in %.1f s", name, reason.c_str(), seconds);
    lastReason_ = reason;
    return;
  }
  lastReason_ = reason;
  state_ = state;
  QvCameraStateEvent event;
  std::memset(&event, 0, sizeof event);
  event.magic = QV_CAMERA_STATE_MAGIC;
  event.version = QV_RECORDING_VERSION;
  event.size = sizeof event;
  event.state = state == State::UP ? QV_CAMERA_UP : QV_CAMERA_DOWN;
  event.session = session;
  event.time = qvm::WallMicros() / 1000000;
  Copy(event.camera, sizeof event.camera, config_.name);
  Copy(event.url, sizeof event.url, maskedUrl_);
  Copy(event.reason, sizeof event.reason, reason);
  host_->Post(QV_RECORDING_SELECT, QV_CAMERA_STATE_TYPE, 0, &event, sizeof event);
}

void Camera::Run() {
  Backoff backoff(seed_);
  while (!stop_.stopped()) {
    IngestSession session(config_, &stop_, session_ + 1, &sequence_);
    std::string reason;
    bool up = false;
    if (session.Open(&reason)) {
      ++session_;
      dropping_ = false;
      Frame frame;
      uint64_t bytesBefore = 0;
      while (session.Next(&frame, &reason)) {
        bytes_ += session.bytesReceived() - bytesBefore;
        bytesBefore = session.bytesReceived();
        Deliver(std::move(frame));
        if (!up) {
          up = true;
          backoff.Reset();
          Report(State::UP, session_, session.Describe(), {});
        }
        ReopenIfNeeded();
      }
    }
    if (stop_.stopped()) break;
    const std::chrono::milliseconds retry = backoff.Next();
    Report(State::DOWN, session_, reason, retry);
    stop_.SleepUntil(SteadyClock::now() + retry);
  }
}

std::string Camera::Summary() const {
  return std::to_string(received_.load()) + " frames received, " + std::to_string(posted_.load()) +
         " posted, " + std::to_string(dropped_.load()) + " dropped, " +
         qvm::FormatBytes(bytes_.load()) + " received";
}

}  // namespace camera
