// A running Core with the frames benchmark's modules: one frame source
// serving `sources` paced streams of `frameBytes` frames at `fps`, and three
// receivers of every frame. Like BusRig, it runs the Core on a temporary
// executable directory (plugins/ holds copies of the modules and their
// .cfg files) entered as the working directory; both are undone when the
// rig goes away. The source opens its streams while the Core starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/frame_stats.h"

class Core;

class FramesRig {
 public:
  static constexpr int RECEIVERS = 3;

  // Check ok() afterwards; error() says what failed.
  FramesRig(int sources, uint32_t frameBytes, int fps);
  ~FramesRig();  // stops the Core if it still runs
  FramesRig(const FramesRig&) = delete;
  FramesRig& operator=(const FramesRig&) = delete;

  bool ok() const { return failure.empty(); }
  const std::string& error() const { return failure; }

  // The source's streams and the receivers' counters, live while the Core
  // runs and valid until Stop; see frame_stats.h for who writes what.
  const FrameStream* streams(int* count) const { return sourceStreams(count); }
  const FrameReceiverStats* receiver(int i) const { return receiverStats[i](); }
  // Cancels every stream: each Read returns at its next post.
  void Cancel() const { sourceCancel(); }
  // Stops the Core (its last pass delivers what is queued); the modules are
  // unloaded and the functions above may no longer be called.
  void Stop();

 private:
  void* Symbol(const std::string& path, const char* name);

  std::string dir;
  std::string previousCwd;
  std::unique_ptr<Core> core;
  std::vector<void*> handles;  // our dlopen references to the loaded copies
  FrameSourceStreamsFn sourceStreams = nullptr;
  FrameSourceCancelFn sourceCancel = nullptr;
  FrameReceiverStatsFn receiverStats[RECEIVERS] = {};
  std::string failure;
};
