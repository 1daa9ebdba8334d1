// Retention: the archive's index of closed segments and the janitor thread
// that deletes the oldest of them when the archive passes max_bytes, when a
// segment is older than keep_days, or when the file system has less than
// min_free left. When even deleting every closed segment cannot keep
// min_free, recording pauses (recorders start no segment) until there is
// room again: the reserve is for the rest of the system.
//
// The index keeps, per camera, each segment's start time, name suffix and
// size, oldest first: 24 bytes a segment, so 14 days of one-minute segments
// of 64 cameras (1.3 million) take about 31 MB.
// It is filled by a scan of ROOT when the janitor starts and by Add as
// recorders close segments; only names the archive writes are ever deleted.
//
// Threads: the janitor (Start from the module's Open, Stop joins it from
// Close) scans, deletes and logs; recorders' writer threads call Add, Nudge
// and paused(). The index is guarded by mu; files are deleted without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "modules/archive/archive_config.h"
#include "modules/common/sync.h"

namespace archive {

class Retention {
 public:
  // `openBytes` sums the bytes of the segments being written (any thread).
  Retention(const ArchiveConfig& config, std::function<uint64_t()> openBytes);
  ~Retention();

  void Start();
  void Stop();

  // A segment was closed (or found). Any thread.
  void Add(const std::string& camera, int64_t startTime, unsigned suffix, uint64_t bytes)
      EXCLUDES(mu);
  // Asks for a pass now (a segment closed, a write failed). Any thread.
  void Nudge() EXCLUDES(mu);
  // Recording waits for room (min_free). Any thread.
  bool paused() const { return isPaused.load(); }

  // One pass, on the calling thread: for tests and the janitor.
  void Pass() EXCLUDES(mu);
  // Fills the index from ROOT, on the calling thread.
  void Scan() EXCLUDES(mu);
  uint64_t indexedBytes() const EXCLUDES(mu);
  size_t indexedSegments() const EXCLUDES(mu);

 private:
  struct Entry {
    int64_t startTime;
    uint64_t bytes;
    unsigned suffix;
  };

  void Run();
  // Removes the oldest segment of all cameras, if it started before
  // `olderThan`; false when there is none.
  bool DeleteOldest(int64_t olderThan, uint64_t* freed) EXCLUDES(mu);

  const ArchiveConfig config;
  const std::function<uint64_t()> bytesOpen;
  std::thread janitor;
  std::atomic<bool> isPaused{false};

  mutable qvm::Mutex mu;
  qvm::CondVar wake{&mu};
  bool stopping GUARDED_BY(mu) = false;
  bool nudged GUARDED_BY(mu) = false;
  std::map<std::string, std::deque<Entry>> index GUARDED_BY(mu);  // per camera, oldest first
  uint64_t bytes GUARDED_BY(mu) = 0;                              // of everything indexed
  size_t segments GUARDED_BY(mu) = 0;
};

}  // namespace archive
