#include "modules/metrics/metrics_config.h"

#include <sys/stat.h>

#include <cerrno>

#include "modules/common/ini_file.h"

namespace metrics {

bool LoadMetricsConfig(const std::string& path, MetricsConfig* config,
                       std::vector<std::string>* warnings, std::string* error) {
  *config = MetricsConfig{};
  struct stat st;
  bool present = stat(path.c_str(), &st) == 0 || errno != ENOENT;
  if (present) {
    qvm::IniFile file;
    if (!qvm::ReadIniFile(path, &file, error)) return false;
    for (const qvm::IniEntry& entry : file.entries) {
      const std::string where = qvm::Where(file, entry);
      if (!entry.section.empty()) {
        warnings->push_back(where + "in section [" + entry.section +
                            "]; metrics.conf has no sections, ignored");
      } else if (entry.key == "listen") {
        config->listenText = entry.value;
        std::string why;
        if (!ParseListenAddress(entry.value, &config->listen, &why)) {
          *error = where + why;
          return false;
        }
      } else {
        warnings->push_back(where + "unknown key, ignored (listen)");
      }
    }
  }
  if (config->listen.length == 0) {
    std::string why;
    if (!ParseListenAddress(config->listenText, &config->listen, &why)) {
      *error = path + ": " + why;
      return false;
    }
  }
  return true;
}

}  // namespace metrics
