// The wait before the next connection attempt: the configured first wait,
// doubling with every failed attempt up to the longest, each spread by
// +-20 % so that servers cut off together do not all come back in the same
// instant. A connection the broker accepted starts the sequence again.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace mqtt {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds ceiling, uint64_t seed)
      : first(initial), longest(ceiling), random(seed) {}

  std::chrono::milliseconds Next() {
    int64_t base = first.count() << std::min(failureCount, 16);
    base = std::min<int64_t>(base, longest.count());
    ++failureCount;
    std::uniform_real_distribution<double> spread(0.8, 1.2);
    auto wait = static_cast<int64_t>(static_cast<double>(base) * spread(random));
    return std::chrono::milliseconds(std::min<int64_t>(wait, longest.count()));
  }
  void Reset() { failureCount = 0; }
  int failures() const { return failureCount; }

 private:
  const std::chrono::milliseconds first, longest;
  std::mt19937_64 random;
  int failureCount = 0;
};

}  // namespace mqtt
