// archive.conf: where and how long the archive keeps its recordings.
//
//   root = /var/lib/qvserver/recordings   ; must exist: the archive makes only what is below
//   segment_seconds = 60                  ; a new file at the first key frame after this
//   keep_days = 14                        ; 0: no age limit
//   max_bytes = 500G                      ; 0: no size limit
//   min_free = 5G                         ; free space kept on root's file system
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace archive {

struct ArchiveConfig {
  std::string root;  // absolute after LoadArchiveConfig
  int segmentSeconds = 60;
  int keepDays = 14;
  uint64_t maxBytes = 500ull << 30;
  uint64_t minFree = 5ull << 30;
};

// Reads `path`; a relative root is taken from the working directory (the
// core's directory). False with `error` naming file, line and key.
bool LoadArchiveConfig(const std::string& path, ArchiveConfig* config,
                       std::vector<std::string>* warnings, std::string* error);

}  // namespace archive
