// Latency of frames through the archive, in whole milliseconds up to 60 s:
// from a frame's arrival at the camera module (QvFrameHeader.receivedUs) to
// the moment its bytes are in the file. One per recorder, written by its
// writer thread only; merged and read after the thread has ended.
#pragma once

#include <cstdint>
#include <vector>

namespace archive {

class LatencyHistogram {
 public:
  static constexpr int64_t BUCKETS = 60000;  // 1 ms each; the last also holds longer waits

  LatencyHistogram() : counts(BUCKETS, 0) {}
  void Add(int64_t micros) {
    int64_t ms = micros < 0 ? 0 : micros / 1000;
    ++counts[ms < BUCKETS ? ms : BUCKETS - 1];
    ++samples;
  }
  void Merge(const LatencyHistogram& other) {
    for (int64_t i = 0; i < BUCKETS; ++i) counts[i] += other.counts[i];
    samples += other.samples;
  }
  uint64_t count() const { return samples; }
  // The smallest latency (ms) that `fraction` of the samples do not exceed.
  int64_t Percentile(double fraction) const {
    if (samples == 0) return 0;
    const auto wanted = static_cast<uint64_t>(fraction * static_cast<double>(samples) + 0.5);
    uint64_t seen = 0;
    for (int64_t i = 0; i < BUCKETS; ++i) {
      seen += counts[i];
      if (seen >= wanted && seen > 0) return i;
    }
    return BUCKETS - 1;
  }

 private:
  std::vector<uint64_t> counts;
  uint64_t samples = 0;
};

}  // namespace archive
