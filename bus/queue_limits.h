// How much the event queue may hold before admission refuses ordinary
// events with POST_NO_MEMORY.
//
// A subscriber slower than its posters makes the queue grow; without a
// bound it grows until the machine runs out of memory. The bound follows the
// memory ceiling that throttling uses, so that a full queue stays well below
// it: an eighth of the ceiling in payload bytes, and one event per 2 KiB of
// the ceiling (each queued record costs about 200 bytes on a 64-bit build).
// With the 2 GiB ceiling: 256 MiB of payloads and 1,048,576 events, together
// at most about 460 MiB; with 3 GiB, 384 MiB and 1,572,864 events.
#pragma once

#include <cstddef>
#include <cstdint>

struct QueueLimits {
  uint64_t payloadBytes;
  size_t events;
};

inline QueueLimits QueueLimitsFor(uint64_t memoryCeiling) {
  return {memoryCeiling / 8, static_cast<size_t>(memoryCeiling / 2048)};
}
