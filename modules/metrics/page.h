// The page at /metrics: the core's statistics (the bus and every module, as
// SIGUSR1 logs them), the camera and archive figures, and the free space of
// the archive's file system. Built on the HTTP server's thread for every
// request; it reads the core's statistics through the host services before
// it takes the figures' lock, and holds that only to copy them.
#pragma once

#include <qvserver/qvplugin.h>

#include <cstdint>
#include <string>

#include "modules/metrics/recording_figures.h"

namespace metrics {

struct PageSources {
  const QvHostServices* host = nullptr;  // nullptr or without readStatistics: no core figures
  const RecordingFigures* figures = nullptr;
  std::string archiveRoot;  // "" when there is no archive configuration
  int64_t startTime = 0;    // when the module opened, seconds since 1970
};

std::string BuildPage(const PageSources& sources);

}  // namespace metrics
