// The playing time of a fragmented MP4 file (a recorded segment), read from
// its boxes without decoding: the video track's (else the first track's)
// sample durations summed over every movie fragment, in the track's
// timescale from moov. Reads box headers and the small moov/moof boxes
// only; the media data is skipped.
#pragma once

#include <cstdint>

namespace web {

// Milliseconds, or -1 when `fd` does not hold a fragmented MP4 it can read.
int64_t FragmentedMp4DurationMs(int fd);

}  // namespace web
