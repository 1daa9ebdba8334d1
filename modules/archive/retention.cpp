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

std::vector<std::string> List(const std::string& directory, bool directories) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
  if (!dir) return names;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      isDirectory = lstat((directory + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDirectory == directories) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool FreeBytes(const std::string& root, uint64_t* free) {
  struct statvfs vfs;
  if (statvfs(root.c_str(), &vfs) != 0) return false;
  *free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

}  // namespace

Retention::Retention(const ArchiveConfig& config, std::function<uint64_t()> openBytes)
    : config_(config), openBytes_(std::move(openBytes)) {}

Retention::~Retention() { Stop(); }

void Retention::Start() {
  janitor_ = std::thread([this] { Run(); });
}

void Retention::Stop() {
  {
    qvm::MutexLock lock(&mu_);
    stopping_ = true;
    wake_.SignalAll();
  }
  if (janitor_.joinable()) janitor_.join();
}

void Retention::Add(const std::string& camera, int64_t startTime, unsigned suffix, uint64_t bytes) {
  qvm::MutexLock lock(&mu_);
  std::deque<Entry>& entries = index_[camera];
  auto later = [](const Entry& a, const Entry& b) {
    return a.startTime != b.startTime ? a.startTime < b.startTime : a.suffix < b.suffix;
  };
  Entry entry{startTime, bytes, suffix};
  auto at = std::lower_bound(entries.begin(), entries.end(), entry, later);
  if (at != entries.end() && at->startTime == startTime && at->suffix == suffix) return;
  entries.insert(at, entry);
  bytes_ += bytes;
  ++segments_;
}

void Retention::Nudge() {
  qvm::MutexLock lock(&mu_);
  nudged_ = true;
  wake_.SignalAll();
}

uint64_t Retention::indexedBytes() const {
  qvm::MutexLock lock(&mu_);
  return bytes_;
}

size_t Retention::indexedSegments() const {
  qvm::MutexLock lock(&mu_);
  return segments_;
}

void Retention::Scan() {
  struct Found {
    std::string camera;
    int64_t startTime;
    unsigned suffix;
    uint64_t bytes;
  };
  std::vector<Found> found;
  for (const std::string& camera : List(config_.root, true)) {
    if (!qvm::IsValidCameraName(camera)) continue;
    const std::string cameraDir = CameraDirectory(config_.root, camera);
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
          qvm::FormatBytes(indexedBytes()).c_str(), config_.root.c_str());
}

bool Retention::DeleteOldest(int64_t olderThan, uint64_t* freed) {
  std::string camera;
  Entry entry{};
  bool lastOfDay = true;
  {
    qvm::MutexLock lock(&mu_);
    auto oldest = index_.end();
    for (auto it = index_.begin(); it != index_.end(); ++it) {
      if (it->second.empty()) continue;
      if (oldest == index_.end() || it->second.front().startTime < oldest->second.front().startTime)
        oldest = it;
    }
    if (oldest == index_.end() || oldest->second.front().startTime >= olderThan) return false;
    camera = oldest->first;
    entry = oldest->second.front();
    oldest->second.pop_front();
    bytes_ -= entry.bytes;
    --segments_;
    if (!oldest->second.empty())
      lastOfDay = DayDirectory(config_.root, camera, oldest->second.front().startTime) !=
                  DayDirectory(config_.root, camera, entry.startTime);
  }
  const std::string path = SegmentPath(config_.root, camera, entry.startTime, entry.suffix);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    qvm_log(QVM_LOG_WARNING, "cannot delete %s: %s; it is no longer counted", path.c_str(),
            std::strerror(errno));
  } else {
    qvm_log(QVM_LOG_DEBUG, "deleted %s (%s)", path.c_str(), qvm::FormatBytes(entry.bytes).c_str());
  }
  // An emptied day directory goes too (rmdir refuses one that is not empty).
  if (lastOfDay) rmdir(DayDirectory(config_.root, camera, entry.startTime).c_str());
  *freed += entry.bytes;
  return true;
}

void Retention::Pass() {
  int deletedAge = 0, deletedSize = 0, deletedFree = 0;
  uint64_t freed = 0;
  if (config_.keepDays > 0) {
    const int64_t cutoff =
        static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(config_.keepDays) * 86400;
    while (DeleteOldest(cutoff, &freed)) ++deletedAge;
  }
  if (config_.maxBytes > 0) {
    while (indexedBytes() + openBytes_() > config_.maxBytes && DeleteOldest(INT64_MAX, &freed))
      ++deletedSize;
  }
  if (config_.minFree > 0) {
    uint64_t free = 0;
    if (FreeBytes(config_.root, &free)) {
      while (free < config_.minFree && DeleteOldest(INT64_MAX, &freed)) {
        ++deletedFree;
        if (!FreeBytes(config_.root, &free)) break;
      }
      const bool room = free >= config_.minFree;
      if (!room && !paused_.exchange(true)) {
        qvm_log(QVM_LOG_ERROR,
                "only %s free on %s, below min_free %s, and no recording is left to delete; "
                "recording pauses until there is room",
                qvm::FormatBytes(free).c_str(), config_.root.c_str(),
                qvm::FormatBytes(config_.minFree).c_str());
      } else if (room && paused_.exchange(false)) {
        qvm_log(QVM_LOG_INFO, "%s free on %s again: recording goes on",
                qvm::FormatBytes(free).c_str(), config_.root.c_str());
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
    Pass();
    qvm::MutexLock lock(&mu_);
    const auto deadline = std::chrono::steady_clock::now() + PASS_INTERVAL;
    while (!stopping_ && !nudged_ && std::chrono::steady_clock::now() < deadline)
      wake_.WaitUntil(deadline);
    if (stopping_) return;
    nudged_ = false;
  }
}

}  // namespace archive
