// Whether the dispatcher's watch after a large payload would take a processor
// from the posters.
//
// The dispatcher watches for the next post before it sleeps (bus/dispatch.cpp),
// which spares the poster its wake-up call. After an event with a large
// payload that is worth little: its poster spent 10 us and more copying it.
// And when the threads posting large payloads, with the dispatcher, are more
// than the processors the process may run on, the watch takes a processor
// from their copies, and both their rate and the latency suffer. So after a
// large payload the dispatcher watches only while the distinct posters of
// the last few large payloads, plus itself, fit on those processors.
//
// The dispatcher thread alone uses it. Posters are told apart by the lane
// their events came from (an identity, never followed). The processor count
// is read again once a second, as an operator may move the process.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

class WatchBudget {
 public:
  static constexpr uint32_t LARGE_PAYLOAD = 256u << 10;

  // An event with a payload of LARGE_PAYLOAD or more, from `poster`.
  void SawLarge(const void* poster) { recent[next++ % RECENT] = poster; }

  // Whether to watch after a pass whose last event had `lastLength` bytes.
  bool Watch(uint32_t lastLength, std::chrono::steady_clock::time_point now) {
    if (lastLength < LARGE_PAYLOAD) return true;
    if (now - counted > std::chrono::seconds(1)) {
      cpu_set_t set;
      processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
      counted = now;
    }
    if (processors == 0) return true;  // unknown: assume one is spare
    int posters = 0;
    for (unsigned i = 0; i < RECENT; ++i) {
      if (recent[i] != nullptr && std::find(recent, recent + i, recent[i]) == recent + i) ++posters;
    }
    return posters + 1 <= processors;
  }

 private:
  static constexpr unsigned RECENT = 8;
  const void* recent[RECENT] = {};
  unsigned next = 0;
  int processors = 0;
  std::chrono::steady_clock::time_point counted{};
};
