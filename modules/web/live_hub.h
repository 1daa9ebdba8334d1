// The live view's fan-out. Write (on the dispatcher) hands the hub a copy
// of each video frame of a camera that someone watches, and returns: the
// copy goes into a queue bounded by MAX_QUEUED_BYTES (frames past it are
// dropped, and that camera skips to its next key frame). The hub's thread
// muxes each camera's frames (live_muxer.h) into its Channel: the init
// segment and the fragments of the last two key-frame groups. Each viewer
// (an HTTP connection thread) reads from its channel at its own pace: one
// that falls behind what the channel keeps skips to its newest key frame;
// one that stops reading fills only its own socket until the HTTP server's
// timeout drops it. A new session or new parameters start a new generation
// (a new init segment); viewers of the old one see their stream end.
//
// Threads and locks: `mu` guards the queue and the channel table, held
// only to push, pop or look up. Each channel's `mu` guards its fragments,
// held only to append or copy one out. No lock is held while muxing or
// while a viewer writes to its socket. The hub's thread is started by
// Start (the module's Open) and joined by Stop (Close); Stop first ends
// every viewer's wait.
#pragma once

#include <qvserver/qvframe.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/common/sync.h"

namespace web {

struct Fragment {
  uint64_t seq = 0;
  bool key = false;
  int64_t receivedUs = 0, dts = 0;  // of the frame, as the camera stamped it
  uint32_t session = 0;
  std::shared_ptr<const std::string> bytes;
};

struct Channel {
  std::atomic<int> viewers{0};
  qvm::Mutex mu;
  qvm::CondVar changed{&mu};
  uint64_t generation GUARDED_BY(mu) = 0;  // 0: nothing muxed yet
  std::shared_ptr<const std::string> init GUARDED_BY(mu);
  std::string codecString GUARDED_BY(mu);
  uint32_t timeBaseNum GUARDED_BY(mu) = 1, timeBaseDen GUARDED_BY(mu) = 1;
  std::deque<Fragment> fragments GUARDED_BY(mu);
  uint64_t nextSeq GUARDED_BY(mu) = 1;
  bool stopping GUARDED_BY(mu) = false;
  std::string refusal GUARDED_BY(mu);  // why this camera cannot be shown live, or ""
};

class LiveHub {
 public:
  static constexpr size_t MAX_QUEUED_BYTES = 64u << 20;
  static constexpr size_t MAX_CHANNEL_BYTES = 32u << 20;
  static constexpr size_t MAX_CAMERAS = 256;

  LiveHub() = default;
  ~LiveHub() { Stop(); }
  void Start();
  void Stop() EXCLUDES(mu);

  // From Write: copies the frame when its camera is watched. Returns at once.
  void Offer(const QvFrameHeader* h) EXCLUDES(mu);

  // A viewer joins and leaves (Leave once for every Join).
  std::shared_ptr<Channel> Join(const std::string& camera) EXCLUDES(mu);
  static void Leave(const std::shared_ptr<Channel>& channel) { --channel->viewers; }

  uint64_t droppedFrames() const { return dropped.load(); }

 private:
  struct Queued {
    std::string camera;
    std::vector<uint8_t> payload;  // the whole frame: header, parameters, data
  };
  struct Camera;  // the hub thread's own state per camera

  void Run();
  void Mux(Camera* camera, const QvFrameHeader* h);

  qvm::Mutex mu;
  qvm::CondVar wake{&mu};
  std::deque<Queued> queue GUARDED_BY(mu);
  size_t queuedBytes GUARDED_BY(mu) = 0;
  std::map<std::string, bool> skipToKey GUARDED_BY(mu);  // frames were dropped for it
  std::map<std::string, std::shared_ptr<Channel>> channels GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::atomic<uint64_t> dropped{0};
  std::thread thread;  // Start and Stop only
};

}  // namespace web
