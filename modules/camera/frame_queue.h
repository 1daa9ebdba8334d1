// The hand-off from a camera's capture thread to the Read thread that posts
// its frames. The capture thread must keep reading the network whatever the
// bus does (a camera cannot be paused), while the Read thread's paced posts
// wait for every receiver; this queue absorbs the difference, up to a bound.
// A full queue refuses the frame, and the camera then drops frames until
// its next key frame, so receivers never get a picture that cannot be
// decoded.
//
// One producer (the capture thread), one consumer (the Read thread); Close
// wakes the consumer for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "modules/common/sync.h"

namespace camera {

using Frame = std::vector<uint8_t>;  // a whole payload: QvFrameHeader, parameters, data

class FrameQueue {
 public:
  static constexpr size_t MAX_FRAMES = 512;
  static constexpr size_t MAX_BYTES = 16u << 20;

  // False when the queue is full or closed; the frame is then not taken.
  bool Push(Frame&& frame) EXCLUDES(mu) {
    qvm::MutexLock lock(&mu);
    if (closed || frames.size() >= MAX_FRAMES || bytes + frame.size() > MAX_BYTES) return false;
    bytes += frame.size();
    frames.push_back(std::move(frame));
    ready.Signal();
    return true;
  }

  // Waits for the next frame; false once the queue is closed.
  bool Pop(Frame* frame) EXCLUDES(mu) {
    qvm::MutexLock lock(&mu);
    while (frames.empty() && !closed) ready.Wait();
    if (closed) return false;
    *frame = std::move(frames.front());
    frames.pop_front();
    bytes -= frame->size();
    return true;
  }

  void Close() EXCLUDES(mu) {
    qvm::MutexLock lock(&mu);
    closed = true;
    frames.clear();
    bytes = 0;
    ready.SignalAll();
  }

 private:
  qvm::Mutex mu;
  qvm::CondVar ready{&mu};  // a frame came, or Close
  std::deque<Frame> frames GUARDED_BY(mu);
  size_t bytes GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
};

}  // namespace camera
