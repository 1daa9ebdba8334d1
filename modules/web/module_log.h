// The web module's log lines: modules/common/service_log.h, with "web: "
// before each line in a core that offers no host services. Any thread.
#pragma once

#include "modules/common/service_log.h"

namespace web {

// From Load.
inline void LogInit(const QvHostServices* host, uint32_t moduleId) {
  qvm::service::LogInit(host, moduleId, "web");
}

using qvm::service::Log;

}  // namespace web
