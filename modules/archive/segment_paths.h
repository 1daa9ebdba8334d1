// Where segments live, and what is left of one after a crash.
//
//   ROOT/CAMERA/YYYY-MM-DD/CAMERA-YYYYmmdd-HHMMSS.mp4
//
// The time is the segment's first frame in UTC: names sort by time and
// never repeat when the local clock changes for daylight saving. A second
// segment starting in the same second (a restart) gets "-2", "-3", ...
// before ".mp4". While it is written a segment is NAME.mp4.part.
#pragma once

#include <cstdint>
#include <string>

namespace archive {

constexpr const char* PART_SUFFIX = ".part";

std::string CameraDirectory(const std::string& root, const std::string& camera);
std::string DayDirectory(const std::string& root, const std::string& camera, int64_t startTime);
// suffix 0 or 1: no suffix; n > 1: "-n".
std::string SegmentPath(const std::string& root, const std::string& camera, int64_t startTime,
                        unsigned suffix);

// Parses a file name in a camera's day directory ("CAM-20250101-120000.mp4",
// "...-2.mp4"); false for anything else, which the archive leaves alone.
bool ParseSegmentName(const std::string& camera, const std::string& fileName, int64_t* startTime,
                      unsigned* suffix);
// "2025-01-01": a day directory's name.
bool IsDayDirectoryName(const std::string& name);

// A segment left open by an earlier run (NAME.mp4.part): keeps it up to its
// last whole fragment and gives it its final name, or removes it when not
// one fragment is whole. Returns false with `why` when it cannot; on
// success `kept` is the final path ("" when removed) and `bytes` its size.
bool RecoverPart(const std::string& partPath, std::string* kept, uint64_t* bytes, std::string* why);

// Renames `from` to `to` without replacing an existing `to`, then makes the
// directory entry durable; errno is kept on failure.
bool RenameNoReplace(const std::string& from, const std::string& to);
// fsync of a directory, so that a new or renamed entry survives a power cut.
void SyncDirectory(const std::string& directory);

}  // namespace archive
