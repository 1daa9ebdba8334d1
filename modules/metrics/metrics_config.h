// metrics.conf: where the metrics are served.
//
//   listen = 127.0.0.1:9725   ; IP address and port; loopback unless set otherwise
//
// The disk figures are of the file system that holds the archive's root,
// as conf.d/archive.conf names it: the events carry no disk figure, and an
// archive that has paused for want of space closes no segments from which
// one could be learned.
#pragma once

#include <string>
#include <vector>

#include "modules/metrics/listen_socket.h"

namespace metrics {

constexpr const char* DEFAULT_LISTEN = "127.0.0.1:9725";

struct MetricsConfig {
  std::string listenText = DEFAULT_LISTEN;
  ListenAddress listen;
};

// Reads `path`; a missing file leaves the defaults. False with `error`
// naming the file, line and key of what is wrong.
bool LoadMetricsConfig(const std::string& path, MetricsConfig* config,
                       std::vector<std::string>* warnings, std::string* error);

}  // namespace metrics
