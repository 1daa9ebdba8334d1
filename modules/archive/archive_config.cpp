/*
 * Turns the entries of an ini file into an ArchiveConfig: defaults first, then each entry in
 * order, then checks on the root once all are read. A bad value ends the load with an error, while
 * an unknown key or a section only adds a warning. After a failure the config may be half filled,
 * so callers must not use it.
 */
#include "modules/archive/archive_config.h"

#include <unistd.h>

#include <climits>

#include "modules/common/ini_file.h"

namespace archive {

bool LoadArchiveConfig(const std::string& path, ArchiveConfig* config,
                       std::vector<std::string>* warnings, std::string* error) {
  qvm::IniFile file;
  if (!qvm::ReadIniFile(path, &file, error)) return false;
  *config = ArchiveConfig{};
  bool haveRoot = false;
  for (const qvm::IniEntry& entry : file.entries) {
    const std::string where = qvm::Where(file, entry);
    std::string why;
    uint64_t number = 0;
    // An entry under a section is skipped whole, so a root given there does not count as given.
    if (!entry.section.empty()) {
      warnings->push_back(where + "in section [" + entry.section +
                          "]; archive.conf has no sections, ignored");
      continue;
    }
    if (entry.key == "root") {
      // Refusing an empty value here is what lets the check after the loop read root[0].
      if (entry.value.empty()) {
        *error = where + "empty";
        return false;
      }
      config->root = entry.value;
      haveRoot = true;
    } else if (entry.key == "segment_seconds") {
      // The upper bound also keeps the cast to int lossless.
      if (!qvm::ParseUnsigned(entry.value, 1, 3600, &number, &why)) {
        *error = where + why + " (seconds)";
        return false;
      }
      config->segmentSeconds = static_cast<int>(number);
    } else if (entry.key == "keep_days") {
      if (!qvm::ParseUnsigned(entry.value, 0, 36500, &number, &why)) {
        *error = where + why + " (days, 0 for no limit)";
        return false;
      }
      config->keepDays = static_cast<int>(number);
    } else if (entry.key == "max_bytes") {
      if (!qvm::ParseBytes(entry.value, &config->maxBytes, &why)) {
        *error = where + why;
        return false;
      }
    } else if (entry.key == "min_free") {
      if (!qvm::ParseBytes(entry.value, &config->minFree, &why)) {
        *error = where + why;
        return false;
      }
    } else {
      warnings->push_back(where +
                          "unknown key, ignored (root, segment_seconds, keep_days, max_bytes, "
                          "min_free)");
    }
  }
  if (!haveRoot) {
    *error = path + ": no root given";
    return false;
  }
  if (config->root[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      *error =
          path + ": root '" + config->root + "' is relative and the working directory is unknown";
      return false;
    }
    // With working directory /srv/core, "rec/" becomes "/srv/core/rec/", and the loop below trims
    // it to "/srv/core/rec"; a root of "/" alone stays.
    config->root = std::string(cwd) + "/" + config->root;
  }
  while (config->root.size() > 1 && config->root.back() == '/') config->root.pop_back();
  return true;
}

}  // namespace archive
