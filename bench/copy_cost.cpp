#include "bench/copy_cost.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "bench/frame_stats.h"

namespace {

// Median over several passes, each of `copies` copies; `next()` gives the
// destination and source of the next copy.
template <class Next>
double MedianUs(size_t bytes, size_t copies, const Next& next) {
  std::vector<double> passes;
  for (int pass = 0; pass < 5; ++pass) {
    const uint64_t start = FramesThreadNs();
    for (size_t i = 0; i < copies; ++i) {
      const auto [to, from] = next();
      std::memcpy(to, from, bytes);
      asm volatile("" : : "r"(to) : "memory");  // the copy is not elided
    }
    passes.push_back((FramesThreadNs() - start) / 1e3 / copies);
  }
  std::sort(passes.begin(), passes.end());
  return passes[passes.size() / 2];
}

}  // namespace

CopyCost MeasureCopy(size_t bytes, size_t region) {
  CopyCost cost;
  if (bytes == 0) return cost;
  const size_t frames = std::max<size_t>(2, (region + bytes - 1) / bytes);
  std::unique_ptr<uint8_t[]> source(new uint8_t[frames * bytes]);
  std::unique_ptr<uint8_t[]> destinations(new uint8_t[frames * bytes]);
  // Every page faulted in before timing.
  std::memset(source.get(), 0x5A, frames * bytes);
  std::memset(destinations.get(), 0, frames * bytes);
  uint8_t* const hot = destinations.get();
  // A pass reads a whole region once, in frame order, and starts where the
  // last pass ended: what it reads was evicted a region ago.
  size_t i = 0;
  using Pair = std::pair<uint8_t*, const uint8_t*>;
  cost.coldUs =
      MedianUs(bytes, frames, [&] { return Pair(hot, source.get() + (i++ % frames) * bytes); });
  cost.coldBothUs = MedianUs(bytes, frames, [&] {
    const size_t k = i++ % frames;
    // The destination half a region away from the source's frame.
    return Pair(destinations.get() + (k + frames / 2) % frames * bytes, source.get() + k * bytes);
  });
  std::memcpy(hot, source.get(), bytes);  // both in cache
  cost.hotUs =
      MedianUs(bytes, std::max<size_t>(frames, 64), [&] { return Pair(hot, source.get()); });
  return cost;
}
