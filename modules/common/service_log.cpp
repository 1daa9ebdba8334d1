/*
 * Formats a log line and passes it to the host's log service, or to syslog when LogInit was given
 * no host. The settings are atomics, so Log takes no lock.
 */
#include "modules/common/service_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace qvm::service {

namespace {

std::atomic<const QvHostServices*> services{nullptr};
std::atomic<uint32_t> id{0};
std::atomic<const char*> prefix{"module"};

int SyslogPriority(int32_t level) {
  switch (level) {
    case QV_LOG_ERROR:
      return LOG_ERR;
    case QV_LOG_WARNING:
      return LOG_WARNING;
    case QV_LOG_INFO:
      return LOG_INFO;
    default:
      return LOG_DEBUG;
  }
}

}  // namespace

void LogInit(const QvHostServices* host, uint32_t moduleId, const char* fallbackPrefix) {
  id.store(moduleId);
  prefix.store(fallbackPrefix);
  // Stored last: a thread that sees the new host also sees its id and prefix.
  services.store(host);
}

void Log(int32_t level, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  // Longer lines are cut to 1023 characters.
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  const QvHostServices* host = services.load();
  if (host != nullptr)
    host->log(id.load(), level, "%s", line);
  else
    syslog(LOG_DAEMON | SyslogPriority(level), "%s: %s", prefix.load(), line);
}

}  // namespace qvm::service
