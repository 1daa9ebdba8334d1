// Small FFmpeg helpers shared by the modules.
#pragma once

#include <cstdint>
#include <string>

namespace qvm {

// FFmpeg's text for an AVERROR code ("Connection refused").
std::string AvErrorText(int error);

// Wall clock in microseconds since 1970.
int64_t WallMicros();

}  // namespace qvm
