// One configured camera: its capture thread, the hand-off to its Read
// thread, and its state (up or down) with the events and log lines that
// report each change.
//
// Threads
//  - The capture thread (started by Start from the module's Open, joined by
//    Join from Close) connects, reads frames into the queue, reconnects with
//    back-off, and posts the state events. It touches the queue, its own
//    session, the counters and, last, the host callback.
//  - The Read thread of the camera's stream (a call thread of the core)
//    runs Serve: it takes frames from the queue and posts them, paced, with
//    the stream key. It returns when the stream is refused or Close arrives
//    (Stop closes the queue, which wakes it). Close waits for it with a
//    bound, and the module keeps the Camera alive through a shared_ptr that
//    Serve holds, so a late return touches only live memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "modules/camera/camera_config.h"
#include "modules/camera/frame_queue.h"
#include "modules/common/host.h"
#include "modules/common/sync.h"

namespace camera {

// The camera module opens one read stream per camera itself. Its openings
// use a type of their own, whose opening key only this module subscribes
// to, so that they start a Read call here and in no other source; the
// frames it then posts are of QV_FRAME_TYPE. A Read with a key that is not
// one of its cameras' returns at once.
constexpr uint32_t CAMERA_OPEN_TYPE = 0x02CA0000u;
constexpr uint32_t CAMERA_OPEN_KEY = 0x01CA0000u;  // (type & 0xFFFFFF) | (class >> 1)
// Stream keys: this base plus the camera's number (1, 2, ...).
constexpr uint32_t CAMERA_STREAM_KEY_BASE = 0x514D0000u;

class Camera {
 public:
  Camera(CameraConfig config, uint32_t streamKey, const qvm::Host* host, uint64_t seed);
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  const std::string& name() const { return config.name; }
  uint32_t streamKey() const { return key; }

  void Start();
  // Asks both threads to end: the capture thread's I/O is interrupted, Serve
  // returns. Any thread.
  void Stop();
  void Join();
  // Waits until no Serve call runs, at most until `deadline`; true if none does.
  bool WaitServeEnded(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu);

  // Opens the camera's read stream: the core starts a Read call with its key.
  int32_t OpenStream() const;
  // The body of the Read call for this camera's stream.
  void Serve() EXCLUDES(mu);

  // "N frames received, P posted, D dropped, B received".
  std::string Summary() const;

 private:
  enum class State { STARTING, UP, DOWN };

  void Run();
  void Deliver(Frame&& frame);
  void ReopenIfNeeded() EXCLUDES(mu);
  void Report(State state, uint32_t session, const std::string& reason,
              std::chrono::milliseconds retry);

  const CameraConfig config;
  const uint32_t key;
  const qvm::Host* const host;
  const uint64_t seed;
  const std::string maskedUrl;
  qvm::StopSignal stop;
  FrameQueue queue;
  std::thread capture;

  // Capture thread only.
  State state = State::STARTING;
  std::string lastReason;
  uint32_t session = 0;   // the last session that connected
  uint32_t sequence = 0;  // the frames' sequence numbers
  bool dropping = false;  // frames are dropped until the next key frame
  uint64_t droppedSinceNote = 0;
  std::chrono::steady_clock::time_point lastDropNote;

  qvm::Mutex mu;
  qvm::CondVar serveEnded{&mu};
  bool serving GUARDED_BY(mu) = false;     // a Serve call runs
  bool readerLost GUARDED_BY(mu) = false;  // Serve returned while the camera runs
  std::chrono::steady_clock::time_point readerLostAt GUARDED_BY(mu);

  std::atomic<uint64_t> received{0}, posted{0}, dropped{0}, bytes{0};
};

}  // namespace camera
