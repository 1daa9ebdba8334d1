// The metrics module's log lines: modules/common/service_log.h, with "metrics: "
// before each line in a core that offers no host services. Any thread.
#pragma once

#include "modules/common/service_log.h"

namespace metrics {

// From Load.
inline void LogInit(const QvHostServices* host, uint32_t moduleId) {
  qvm::service::LogInit(host, moduleId, "metrics");
}

using qvm::service::Log;

}  // namespace metrics
