/*
 * Turns FFmpeg error codes into text and reads the wall clock.
 */
#include "modules/common/av_util.h"

#include <ctime>

extern "C" {
#include <libavutil/error.h>
}

namespace qvm {

std::string AvErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  // A negative return means FFmpeg has no description, so the number is shown.
  if (av_strerror(error, text, sizeof text) < 0) return "error " + std::to_string(error);
  return text;
}

int64_t WallMicros() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace qvm
