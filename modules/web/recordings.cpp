/*
 * Lists cameras, days and segments straight from the archive's directories on every call, keeping
 * only the measured durations in memory. Cameras, Days and Segments all go through List and then
 * filter by name; Segments also opens each file to take its size and duration. Names are checked
 * before they become part of a path, and only the duration cache needs the lock.
 */
#include "modules/web/recordings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "modules/archive/segment_paths.h"
#include "modules/common/names.h"
#include "modules/web/mp4_duration.h"
#include "modules/web/safe_open.h"

namespace web {

namespace {
constexpr size_t MAX_CACHED = 100000;
}

// Expects segments sorted by start. One starting at 100 s and lasting 60000 ms ends at 160000; if
// the next starts at 162 s the hole is 2000 ms. An unknown duration (-1) counts as 0.
std::vector<Gap> FindGaps(const std::vector<SegmentInfo>& segments, int64_t toleranceMs) {
  std::vector<Gap> gaps;
  for (size_t i = 1; i < segments.size(); ++i) {
    const SegmentInfo& a = segments[i - 1];
    const int64_t end = a.start * 1000 + std::max<int64_t>(a.durationMs, 0);
    const int64_t next = segments[i].start * 1000;
    if (next - end > toleranceMs) gaps.push_back(Gap{end, next});
  }
  return gaps;
}

std::vector<std::string> Recordings::List(const std::string& relative, bool directories) const {
  std::vector<std::string> names;
  const int fd = relative.empty() ? open(rootDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : OpenBeneath(rootDir, relative, true);
  if (fd < 0) return names;
  // On success the stream owns the descriptor and closedir closes it; only the failure path closes
  // it by hand.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return names;
  }
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st;
    // Links are not followed, so a symbolic link is neither directory nor file here and is left
    // out.
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Recordings::Cameras() const {
  std::vector<std::string> cameras;
  for (const std::string& name : List("", true))
    if (qvm::IsValidCameraName(name)) cameras.push_back(name);
  return cameras;
}

std::vector<std::string> Recordings::Days(const std::string& camera) const {
  std::vector<std::string> days;
  if (!qvm::IsValidCameraName(camera)) return days;
  for (const std::string& name : List(camera, true))
    if (archive::IsDayDirectoryName(name)) days.push_back(name);
  return days;
}

// Two threads may measure the same file at once; both then store their result. A failed
// measurement (-1) is kept as well, until size or modification time changes.
int64_t Recordings::DurationOf(int fd, const std::string& relative, uint64_t size, int64_t mtime) {
  {
    qvm::MutexLock lock(&mu);
    const auto it = durations.find(relative);
    if (it != durations.end() && std::get<0>(it->second) == size &&
        std::get<1>(it->second) == mtime)
      return std::get<2>(it->second);
  }
  const int64_t ms = FragmentedMp4DurationMs(fd);  // outside the lock: it reads the file
  qvm::MutexLock lock(&mu);
  // A full cache is emptied as a whole, and durations are measured again as they are asked for.
  if (durations.size() >= MAX_CACHED) durations.clear();
  durations[relative] = {size, mtime, ms};
  return ms;
}

std::vector<SegmentInfo> Recordings::Segments(const std::string& camera, const std::string& day) {
  std::vector<SegmentInfo> segments;
  if (!qvm::IsValidCameraName(camera) || !archive::IsDayDirectoryName(day)) return segments;
  for (const std::string& file : List(camera + "/" + day, false)) {
    SegmentInfo s;
    unsigned suffix = 0;
    if (!archive::ParseSegmentName(camera, file, &s.start, &suffix)) continue;
    s.file = file;
    s.relative = camera + "/" + day + "/" + file;
    const int fd = OpenBeneath(rootDir, s.relative, false);
    // A file that vanished since the listing is passed over.
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0) {
      s.bytes = static_cast<uint64_t>(st.st_size);
      s.durationMs = DurationOf(fd, s.relative, s.bytes, static_cast<int64_t>(st.st_mtime));
    }
    close(fd);
    segments.push_back(s);
  }
  std::sort(segments.begin(), segments.end(), [](const SegmentInfo& a, const SegmentInfo& b) {
    // The file name decides between equal starts, so the order stays the same from call to call.
    return a.start != b.start ? a.start < b.start : a.file < b.file;
  });
  return segments;
}

}  // namespace web
