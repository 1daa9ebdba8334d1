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
  bool Push(Frame&& frame) EXCLUDES(mu_) {
    qvm::MutexLock lock(&mu_);
    if (closed_ || frames_.size() >= MAX_FRAMES || bytes_ + frame.size() > MAX_BYTES) return false;
    bytes_ += frame.size();
    frames_.push_back(std::move(frame));
    ready_.Signal();
    return true;
  }

  // Waits for the next frame; false once the queue is closed.
  bool Pop(Frame* frame) EXCLUDES(mu_) {
    qvm::MutexLock lock(&mu_);
    while (frames_.empty() && !closed_) ready_.Wait();
    if (closed_) return false;
    *frame = std::move(frames_.front());
    frames_.pop_front();
    bytes_ -= frame->size();
    return true;
  }

  void Close() EXCLUDES(mu_) {
    qvm::MutexLock lock(&mu_);
    closed_ = true;
    frames_.clear();
    bytes_ = 0;
    ready_.SignalAll();
  }

 private:
  qvm::Mutex mu_;
  qvm::CondVar ready_{&mu_};  // a frame came, or Close
  std::deque<Frame> frames_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace camera
