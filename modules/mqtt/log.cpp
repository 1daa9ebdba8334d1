/*
 * Formats each line into a fixed stack buffer, where text past 1023 characters is cut, then hands
 * it to the host services or, without them, to syslog.
 */
#include "modules/mqtt/log.h"

#include <qvserver/qvcommand.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace mqtt {

void Log(int32_t level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The name itself is null in a core without this function, so it is tested before the call.
  const QvHostServices* host = QvGetHostServices ? QvGetHostServices() : nullptr;
  if (host != nullptr) {
    host->log(QV_MQTT_MODULE_ID, level, "%s", text);
    return;
  }
  static const int PRIORITY[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
  int priority = level >= 0 && level <= QV_LOG_DEBUG ? PRIORITY[level] : LOG_INFO;
  syslog(LOG_DAEMON | priority, "mqtt: %s", text);
}

}  // namespace mqtt
