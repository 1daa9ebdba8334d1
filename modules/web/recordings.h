// What the archive holds, read from its directories (so that segments of
// earlier runs are there too): ROOT/CAMERA/YYYY-MM-DD/CAMERA-...mp4, names
// as archive.so writes them, every directory opened beneath the root
// (safe_open.h). Segments still being written (.part) are left out. Each
// file's playing time is read from its boxes once and kept by path, size
// and modification time. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "modules/common/sync.h"

namespace web {

struct SegmentInfo {
  std::string file;      // "cam-20250101-120000.mp4"
  std::string relative;  // "cam/2025-01-01/cam-20250101-120000.mp4"
  int64_t start = 0;     // seconds since 1970, from the name
  int64_t durationMs = -1;
  uint64_t bytes = 0;
};

struct Gap {
  int64_t fromMs = 0, toMs = 0;  // milliseconds since 1970
};

// Holes of more than `toleranceMs` between consecutive segments.
std::vector<Gap> FindGaps(const std::vector<SegmentInfo>& segments, int64_t toleranceMs);

class Recordings {
 public:
  explicit Recordings(std::string root) : rootDir(std::move(root)) {}
  const std::string& root() const { return rootDir; }

  // Camera directories (valid camera names), sorted.
  std::vector<std::string> Cameras() const;
  // A camera's day directories ("2025-01-01"), sorted.
  std::vector<std::string> Days(const std::string& camera) const;
  // The segments of a camera's day, by start; empty for a name or day that
  // does not check.
  std::vector<SegmentInfo> Segments(const std::string& camera, const std::string& day) EXCLUDES(mu);

 private:
  std::vector<std::string> List(const std::string& relative, bool directories) const;
  int64_t DurationOf(int fd, const std::string& relative, uint64_t size, int64_t mtime)
      EXCLUDES(mu);

  const std::string rootDir;
  qvm::Mutex mu;
  // relative path -> (size, mtime, duration in ms)
  std::map<std::string, std::tuple<uint64_t, int64_t, int64_t>> durations GUARDED_BY(mu);
};

}  // namespace web
