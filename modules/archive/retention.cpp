/*
 * Keeps the archive within its age, size and free-space limits by deleting the oldest closed
 * segments. A janitor thread runs Scan once to fill the index from the disk, then runs Pass every
 * ten seconds or as soon as Nudge wakes it. Recorders report closed segments through Add from
 * their own threads, so mu guards the index and its totals, while listing and deleting files
 * happen without it. When deleting cannot free enough space, Pass raises isPaused until there is
 * room again.
 */
#include "modules/archive/retention.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "modules/archive/segment_paths.h"
#include "modules/common/ini_file.h"
#include "modules/common/log.h"
#include "modules/common/names.h"

namespace archive {
namespace {

// The janitor looks at the archive at least this often.
constexpr std::chrono::seconds PASS_INTERVAL{10};

// Returns sorted names of either the subdirectories or everything else. A directory that cannot be
// opened gives an empty list. Symbolic links are not followed and land among the non-directories.
std::vector<std::string> List(const std::string& directory, bool directories) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
  if (!dir) return names;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    // Some file systems do not fill in d_type, so the kind has to be looked up.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      isDirectory = lstat((directory + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDirectory == directories) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Uses the blocks available to ordinary processes, without those reserved for root: 1000 blocks of
// 4096 bytes are 4096000 bytes.
bool FreeBytes(const std::string& root, uint64_t* free) {
  struct statvfs vfs;
  if (statvfs(root.c_str(), &vfs) != 0) return false;
  *free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

}  // namespace

Retention::Retention(const ArchiveConfig& settings, std::function<uint64_t()> openBytes)
    : config(settings), bytesOpen(std::move(openBytes)) {}

Retention::~Retention() { Stop(); }

void Retention::Start() {
  janitor = std::thread([this] { Run(); });
}

void Retention::Stop() {
  {
    qvm::MutexLock lock(&mu);
    stopping = true;
    wake.SignalAll();
  }
  // Joined outside the lock, because the janitor needs mu to see stopping. A pass already under
  // way is finished first.
  if (janitor.joinable()) janitor.join();
}

// Keeps each camera's entries sorted by start time and then suffix, so DeleteOldest only has to
// look at the front.
void Retention::Add(const std::string& camera, int64_t startTime, unsigned suffix, uint64_t size) {
  qvm::MutexLock lock(&mu);
  std::deque<Entry>& entries = index[camera];
  auto later = [](const Entry& a, const Entry& b) {
    return a.startTime != b.startTime ? a.startTime < b.startTime : a.suffix < b.suffix;
  };
  Entry entry{startTime, size, suffix};
  auto at = std::lower_bound(entries.begin(), entries.end(), entry, later);
  // Scan runs beside the recorders, so one segment can be reported by both; counting it twice
  // would inflate the totals.
  if (at != entries.end() && at->startTime == startTime && at->suffix == suffix) return;
  entries.insert(at, entry);
  bytes += size;
  ++segments;
}

void Retention::Nudge() {
  qvm::MutexLock lock(&mu);
  nudged = true;
  wake.SignalAll();
}

uint64_t Retention::indexedBytes() const {
  qvm::MutexLock lock(&mu);
  return bytes;
}

size_t Retention::indexedSegments() const {
  qvm::MutexLock lock(&mu);
  return segments;
}

// Collects everything before adding it, so mu is not held while directories are read. Names that
// do not fit the archive's layout are skipped and therefore never deleted.
void Retention::Scan() {
  struct Found {
    std::string camera;
    int64_t startTime;
    unsigned suffix;
    uint64_t bytes;
  };
  std::vector<Found> found;
  for (const std::string& camera : List(config.root, true)) {
    if (!qvm::IsValidCameraName(camera)) continue;
    const std::string cameraDir = CameraDirectory(config.root, camera);
    for (const std::string& day : List(cameraDir, true)) {
      if (!IsDayDirectoryName(day)) continue;
      const std::string dayDir = cameraDir + "/" + day;
      for (const std::string& file : List(dayDir, false)) {
        int64_t startTime;
        unsigned suffix;
        struct stat st;
        if (!ParseSegmentName(camera, file, &startTime, &suffix)) continue;
        if (lstat((dayDir + "/" + file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back(Found{camera, startTime, suffix, static_cast<uint64_t>(st.st_size)});
      }
    }
  }
  for (const Found& f : found) Add(f.camera, f.startTime, f.suffix, f.bytes);
  qvm_log(QVM_LOG_DEBUG, "%zu segments (%s) found in %s", found.size(),
          qvm::FormatBytes(indexedBytes()).c_str(), config.root.c_str());
}

// Returns false when no entry starts before olderThan. True means that an entry left the index,
// even if its file could not be deleted; since each call shrinks the index, the loops in Pass come
// to an end.
bool Retention::DeleteOldest(int64_t olderThan, uint64_t* freed) {
  std::string camera;
  Entry entry{};
  bool lastOfDay = true;
  {
    qvm::MutexLock lock(&mu);
    auto oldest = index.end();
    for (auto it = index.begin(); it != index.end(); ++it) {
      if (it->second.empty()) continue;
      // Each front is its camera's oldest entry, so comparing the fronts finds the oldest of the
      // archive. On a tie the camera met first wins.
      if (oldest == index.end() || it->second.front().startTime < oldest->second.front().startTime)
        oldest = it;
    }
    if (oldest == index.end() || oldest->second.front().startTime >= olderThan) return false;
    camera = oldest->first;
    entry = oldest->second.front();
    oldest->second.pop_front();
    bytes -= entry.bytes;
    --segments;
    // The day is finished when the camera's next entry lies in another day directory, or when it
    // has none left.
    if (!oldest->second.empty())
      lastOfDay = DayDirectory(config.root, camera, oldest->second.front().startTime) !=
                  DayDirectory(config.root, camera, entry.startTime);
  }
  const std::string path = SegmentPath(config.root, camera, entry.startTime, entry.suffix);
  // A file that is already gone counts as deleted.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    qvm_log(QVM_LOG_WARNING, "cannot delete %s: %s; it is no longer counted", path.c_str(),
            std::strerror(errno));
  } else {
    qvm_log(QVM_LOG_DEBUG, "deleted %s (%s)", path.c_str(), qvm::FormatBytes(entry.bytes).c_str());
  }
  // An emptied day directory goes too (rmdir refuses one that is not empty).
  if (lastOfDay) rmdir(DayDirectory(config.root, camera, entry.startTime).c_str());
  *freed += entry.bytes;
  return true;
}

// Applies the limits in the order age, total size, free space, so each later step sees what the
// earlier ones removed. A limit of 0 is off.
void Retention::Pass() {
  int deletedAge = 0, deletedSize = 0, deletedFree = 0;
  uint64_t freed = 0;
  if (config.keepDays > 0) {
    // With keep_days 7, segments that started more than 604800 s ago go.
    const int64_t cutoff =
        static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(config.keepDays) * 86400;
    while (DeleteOldest(cutoff, &freed)) ++deletedAge;
  }
  if (config.maxBytes > 0) {
    // Open segments count towards the limit but cannot be deleted here. With a limit of 100 GB, 95
    // closed and 8 open make 103, so the oldest go until the sum is 100 or less.
    while (indexedBytes() + bytesOpen() > config.maxBytes && DeleteOldest(INT64_MAX, &freed))
      ++deletedSize;
  }
  if (config.minFree > 0) {
    uint64_t free = 0;
    if (FreeBytes(config.root, &free)) {
      while (free < config.minFree && DeleteOldest(INT64_MAX, &freed)) {
        ++deletedFree;
        // Measured again after each deletion, because other programs also use the disk and a
        // file's size need not match the space it frees.
        if (!FreeBytes(config.root, &free)) break;
      }
      const bool room = free >= config.minFree;
      // The exchange returns the previous state, so each message appears only when the state
      // changes, not at every pass.
      if (!room && !isPaused.exchange(true)) {
        qvm_log(QVM_LOG_ERROR,
                "only %s free on %s, below min_free %s, and no recording is left to delete; "
                "recording pauses until there is room",
                qvm::FormatBytes(free).c_str(), config.root.c_str(),
                qvm::FormatBytes(config.minFree).c_str());
      } else if (room && isPaused.exchange(false)) {
        qvm_log(QVM_LOG_INFO, "%s free on %s again: recording goes on",
                qvm::FormatBytes(free).c_str(), config.root.c_str());
      }
    }
  }
  if (deletedAge + deletedSize + deletedFree > 0) {
    std::string what;
    auto part = [&](int n, const char* why) {
      if (n == 0) return;
      if (!what.empty()) what += ", ";
      what += std::to_string(n) + " " + why;
    };
    part(deletedAge, "older than keep_days");
    part(deletedSize, "over max_bytes");
    part(deletedFree, "for min_free");
    qvm_log(QVM_LOG_INFO, "retention deleted %d segments (%s): %s",
            deletedAge + deletedSize + deletedFree, qvm::FormatBytes(freed).c_str(), what.c_str());
  }
}

void Retention::Run() {
  Scan();
  for (;;) {
    // Runs without mu, which DeleteOldest and indexedBytes take themselves.
    Pass();
    qvm::MutexLock lock(&mu);
    const auto deadline = std::chrono::steady_clock::now() + PASS_INTERVAL;
    while (!stopping && !nudged && std::chrono::steady_clock::now() < deadline)
      wake.WaitUntil(deadline);
    if (stopping) return;
    // Cleared before the next pass, not after it: a nudge that arrives during a pass stays set and
    // starts another one at once.
    nudged = false;
  }
}

}  // namespace archive
