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
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest, uint64_t seed)
      : first_(first), longest_(longest), random_(seed) {}

  std::chrono::milliseconds Next() {
    int64_t base = first_.count() << std::min(failures_, 16);
    base = std::min<int64_t>(base, longest_.count());
    ++failures_;
    std::uniform_real_distribution<double> spread(0.8, 1.2);
    auto wait = static_cast<int64_t>(static_cast<double>(base) * spread(random_));
    return std::chrono::milliseconds(std::min<int64_t>(wait, longest_.count()));
  }
  void Reset() { failures_ = 0; }
  int failures() const { return failures_; }

 private:
  const std::chrono::milliseconds first_, longest_;
  std::mt19937_64 random_;
  int failures_ = 0;
};

}  // namespace mqtt
