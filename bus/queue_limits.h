// How much the event queue may hold before admission refuses ordinary
// events with POST_NO_MEMORY.
//
// A subscriber slower than its posters makes the queue grow; without a
// bound it grows until the machine runs out of memory. The bound follows the
// memory ceiling that throttling uses, so that a full queue stays well below
// it: an eighth of the ceiling in payload bytes, and one event per 2 KiB of
// the ceiling. Each queued record costs about 192 bytes besides its payload
// on a 64-bit build (its slot and a share of its lane's block), and a refused
// post costs nothing, so a full queue holds at most the payload bound plus
// 192 bytes per event of the event bound, whatever the events' size. With the
// 2 GiB ceiling: 256 MiB of payloads and 1,048,576 events, together at most
// about 448 MiB; with 3 GiB, 384 MiB and 1,572,864 events, at most 672 MiB.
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

// The queue's backlog marks: the call watch warns when the queue holds this
// many events or payload bytes, and a stop that finds it there gives the
// dispatcher's last pass only a short time.
constexpr size_t BACKLOG_EVENTS = 10000;
constexpr uint64_t BACKLOG_BYTES = uint64_t{64} << 20;
