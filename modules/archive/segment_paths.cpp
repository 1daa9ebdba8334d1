/*
 * Maps a camera, start time and suffix to a path and back, with UTC in both directions, and turns
 * .part files into final ones. RecoverPart walks the boxes of a leftover file, cuts off what is
 * torn and hands it to RenameNoReplace, which ends by calling SyncDirectory. The functions share
 * no state; what they return depends on their arguments and the file system.
 */
#include "modules/archive/segment_paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace archive {
namespace {

// Text that ends too early gives false, so callers need no length check of their own, and value is
// set only on success. With the 2 or 4 digits asked for here, v cannot overflow.
bool Digits(const std::string& text, size_t at, size_t count, int* value) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

std::string Format(int64_t time, const char* format) {
  time_t t = static_cast<time_t>(time);
  struct tm utc;
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

// Reads `size` bytes at `offset`; false at the end of the file.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
  ssize_t n = pread(fd, buffer, size, static_cast<off_t>(offset));
  return n == static_cast<ssize_t>(size);
}

// The bytes 00 00 01 00 give 256.
uint64_t BigEndian(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string CameraDirectory(const std::string& root, const std::string& camera) {
  return root + "/" + camera;
}

// The start time alone picks the day: a segment begun at 23:59:30 UTC stays in that day's
// directory even if it runs past midnight.
std::string DayDirectory(const std::string& root, const std::string& camera, int64_t startTime) {
  return CameraDirectory(root, camera) + "/" + Format(startTime, "%Y-%m-%d");
}

std::string SegmentPath(const std::string& root, const std::string& camera, int64_t startTime,
                        unsigned suffix) {
  std::string path = DayDirectory(root, camera, startTime) + "/" + camera + "-" +
                     Format(startTime, "%Y%m%d-%H%M%S");
  if (suffix > 1) path += "-" + std::to_string(suffix);
  return path + ".mp4";
}

bool ParseSegmentName(const std::string& camera, const std::string& fileName, int64_t* startTime,
                      unsigned* suffix) {
  const std::string prefix = camera + "-";
  // The prefix alone does not decide it: for camera "yard" the name "yard-2-20250101-120000.mp4"
  // passes here, but then fails because "2-20" is not a year.
  if (fileName.compare(0, prefix.size(), prefix) != 0) return false;
  size_t at = prefix.size();
  int year, month, day, hour, minute, second;
  if (!Digits(fileName, at, 4, &year) || !Digits(fileName, at + 4, 2, &month) ||
      !Digits(fileName, at + 6, 2, &day) || fileName.size() < at + 9 || fileName[at + 8] != '-' ||
      !Digits(fileName, at + 9, 2, &hour) || !Digits(fileName, at + 11, 2, &minute) ||
      !Digits(fileName, at + 13, 2, &second))
    return false;
  at += 15;
  unsigned n = 0;
  if (at < fileName.size() && fileName[at] == '-') {
    ++at;
    size_t digits = 0;
    // Six digits at most keep n below 1000000; a seventh is left over and fails the ".mp4"
    // comparison below.
    while (at < fileName.size() && fileName[at] >= '0' && fileName[at] <= '9' && digits < 6) {
      n = n * 10 + static_cast<unsigned>(fileName[at] - '0');
      ++at;
      ++digits;
    }
    // SegmentPath writes no suffix below 2, so "-0" and "-1" are not names of the archive.
    if (digits == 0 || n < 2) return false;
  }
  // Compares the whole rest of the name, so "....mp4.part" is refused.
  if (fileName.compare(at, std::string::npos, ".mp4") != 0) return false;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  // timegm reads the fields as UTC, the reverse of gmtime_r in Format: 20250101-120000 gives
  // 1735732800.
  struct tm utc = {};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  *startTime = static_cast<int64_t>(timegm(&utc));
  *suffix = n;
  return true;
}

bool IsDayDirectoryName(const std::string& name) {
  int year, month, day;
  return name.size() == 10 && Digits(name, 0, 4, &year) && name[4] == '-' &&
         Digits(name, 5, 2, &month) && name[7] == '-' && Digits(name, 8, 2, &day) && month >= 1 &&
         month <= 12 && day >= 1 && day <= 31;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // Only these two errors mean that the flag is not supported; others, such as EEXIST, are the
    // answer. A crash between link and unlink leaves both names on the same file.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: a link fails on an existing name too.
    if (link(from.c_str(), to.c_str()) != 0) return false;
    unlink(from.c_str());
  }
  SyncDirectory(to.substr(0, to.rfind('/')));
  return true;
}

// Best effort: a failure to open or sync is not reported to the caller.
void SyncDirectory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool RecoverPart(const std::string& partPath, std::string* kept, uint64_t* bytes,
                 std::string* why) {
  kept->clear();
  *bytes = 0;
  int fd = open(partPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    close(fd);
    return false;
  }
  // Top-level boxes: ftyp, moov, then moof + mdat per fragment. The file is
  // good up to the end of the moov, or of the last mdat that follows a moof.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // good trails offset and moves only at a safe place to cut. With the moov ending at 1000, a moof
  // at 1500, its mdat at 9000 and a second moof at 9500 before a torn mdat, good stays at 9000 and
  // the file is cut there.
  uint64_t offset = 0, good = 0;
  bool sawMoov = false, sawMoof = false, fragments = false;
  while (offset + 8 <= size) {
    unsigned char head[16];
    if (!ReadAt(fd, offset, head, 8)) break;
    uint64_t boxSize = BigEndian(head, 4);
    uint64_t headSize = 8;
    // A size of 1 means that the real size follows the type as a 64-bit number.
    if (boxSize == 1) {
      if (!ReadAt(fd, offset + 8, head + 8, 8)) break;
      boxSize = BigEndian(head + 8, 8);
      headSize = 16;
    }
    // The lower bound makes each turn of the loop advance; comparing with size - offset avoids the
    // overflow that offset + boxSize could have.
    if (boxSize < headSize || boxSize > size - offset) break;  // 0 (to the end) counts as cut
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    offset += boxSize;
    if (type == "moov") {
      sawMoov = true;
      good = offset;
    } else if (type == "moof") {
      sawMoof = true;
    } else if (type == "mdat" && sawMoov && sawMoof) {
      // Each mdat needs a moof of its own; another one directly after it does not move good.
      sawMoof = false;
      fragments = true;
      good = offset;
    }
  }
  std::string finalPath = partPath.substr(0, partPath.size() - std::strlen(PART_SUFFIX));
  if (!fragments) {
    close(fd);
    if (unlink(partPath.c_str()) != 0) {
      *why = std::strerror(errno);
      return false;
    }
    return true;
  }
  if (good < size && ftruncate(fd, static_cast<off_t>(good)) != 0) {
    *why = std::strerror(errno);
    close(fd);
    return false;
  }
  fsync(fd);
  close(fd);
  if (!RenameNoReplace(partPath, finalPath)) {
    *why = std::strerror(errno);
    return false;
  }
  *kept = finalPath;
  *bytes = good;
  return true;
}

}  // namespace archive
