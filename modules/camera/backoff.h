// The wait before a camera's next connection attempt: 1 s, doubling with
// every failed attempt up to 30 s, each spread by +-20 % so that cameras
// that failed together (a switch rebooted) do not all retry in the same
// instant. A connection that delivered frames starts the sequence again.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace camera {

class Backoff {
 public:
  static constexpr std::chrono::milliseconds FIRST{1000};
  static constexpr std::chrono::milliseconds LONGEST{30000};

  explicit Backoff(uint64_t seed) : random(seed) {}

  std::chrono::milliseconds Next() {
    int64_t base = FIRST.count() << std::min(failures, 5);  // 1, 2, 4, 8, 16, 32 s
    base = std::min<int64_t>(base, LONGEST.count());
    ++failures;
    std::uniform_real_distribution<double> spread(0.8, 1.2);
    auto wait = static_cast<int64_t>(static_cast<double>(base) * spread(random));
    return std::chrono::milliseconds(std::min<int64_t>(wait, LONGEST.count()));
  }
  void Reset() { failures = 0; }

 private:
  std::mt19937_64 random;
  int failures = 0;
};

}  // namespace camera
