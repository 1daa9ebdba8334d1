// Measures one variant on one cell of the grid: throughput over timed
// repetitions, closed-loop latency, and proof that every event reached every
// subscriber exactly once and in order.
#pragma once

#include <string>
#include <vector>

#include "bench/transport.h"
#include "bench/turns.h"

struct Settings {
  double repSeconds = 0.08;       // aim of one timed throughput repetition
  int reps = 5;                   // timed repetitions; the median is reported
  double latencySeconds = 0.08;   // time spent sampling latency
  int maxLatencySamples = 20000;  // per producer
  // Round-robin: each variant's repetitions alternate with the others', all
  // transports alive throughout, rather than one variant after the other.
  bool interleave = false;
};

struct CellResult {
  bool ran = false;       // false: the transport could not be set up
  bool verified = false;  // counts, checksums and order all right
  double eventsPerSecond = 0;
  double p50us = 0;
  double p99us = 0;
  std::string problem;  // why it did not run or did not verify
};

// Measures every variant on one cell, one result per variant. A measurement
// is a sequence of steps (set-up with warm-up, each timed repetition, then
// latency with verification and take-down); with `turns` each step waits for
// its turn (bench/turns.h).
std::vector<CellResult> MeasureCell(const std::vector<Variant>& variants, const Cell& cell,
                                    const Settings& settings, Turns* turns);
