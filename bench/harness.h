// Measures one variant on one cell of the grid: throughput over timed
// repetitions, closed-loop latency, and proof that every event reached every
// subscriber exactly once and in order.
#pragma once

#include <string>

#include "bench/transport.h"

struct Settings {
  double repSeconds = 0.08;       // aim of one timed throughput repetition
  int reps = 5;                   // timed repetitions; the median is reported
  double latencySeconds = 0.08;   // time spent sampling latency
  int maxLatencySamples = 20000;  // per producer
};

struct CellResult {
  bool ran = false;       // false: the transport could not be set up
  bool verified = false;  // counts, checksums and order all right
  double eventsPerSecond = 0;
  double p50us = 0;
  double p99us = 0;
  std::string problem;  // why it did not run or did not verify
};

CellResult MeasureCell(const Variant& variant, const Cell& cell, const Settings& settings);
