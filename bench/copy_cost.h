// What one copy of a frame costs this machine, the yardstick for the core's
// processor time per frame: memcpy of `bytes` into one reused destination,
// timed on the calling thread's CPU clock.
//   cold: the source cycles through a region larger than the last-level
//         cache, so every copy reads from memory;
//   cold to cold: the destination cycles through a second such region too,
//         as a fresh allocation's memory may not be in cache either;
//   hot:  the same source every time, so it reads from cache.
#pragma once

#include <cstddef>

struct CopyCost {
  double coldUs = 0;
  double coldBothUs = 0;
  double hotUs = 0;
};

// `region` bytes for each cold region (rounded up to whole frames).
CopyCost MeasureCopy(size_t bytes, size_t region);
