/*
 * Prints results to standard output as CSV lines or as an aligned table with throughput, ratios
 * and latencies. Table rows carry no variant names, so results must come in the same order as the
 * variants given to the header. Each finished line is flushed, so it shows at once even through a
 * pipe.
 */
#include "bench/report.h"

#include <cstdio>

namespace {

// The pointer refers into results and lasts only as long as that vector. A variant that is absent
// or did not run gives null, which Ratio prints as "-".
const CellResult* Find(const std::vector<VariantResult>& results, const char* name) {
  for (const auto& r : results)
    if (r.variant == name && r.result.ran) return &r.result;
  return nullptr;
}

std::string Ratio(const CellResult* bus, const CellResult* other) {
  // Above 1 the bus is faster: 300000 against 200000 events gives "1.50".
  if (bus == nullptr || other == nullptr || other->eventsPerSecond <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", bus->eventsPerSecond / other->eventsPerSecond);
  return text;
}

}  // namespace

void PrintCsvHeader() { std::printf("P,M,S,variant,events_per_s,p50_us,p99_us\n"); }

void PrintCsvLine(const Cell& cell, const VariantResult& r) {
  std::printf("%d,%d,%u,%s,%.0f,%.2f,%.2f\n", cell.producers, cell.subscribers, cell.size,
              r.variant.c_str(), r.result.eventsPerSecond, r.result.p50us, r.result.p99us);
  std::fflush(stdout);
}

void PrintTableHeader(const std::vector<Variant>& variants) {
  std::printf("%2s %2s %8s", "P", "M", "S");
  for (const auto& v : variants) std::printf(" %12s", (std::string(v.name) + " ev/s").c_str());
  std::printf(" %8s %8s %8s", "q/min", "q/zmq", "q/lf");
  for (const auto& v : variants) std::printf(" %15s", (std::string(v.name) + " p50/p99").c_str());
  std::printf("\n");
}

void PrintTableRow(const Cell& cell, const std::vector<VariantResult>& results) {
  std::printf("%2d %2d %8u", cell.producers, cell.subscribers, cell.size);
  for (const auto& r : results) std::printf(" %12.0f", r.result.eventsPerSecond);
  const CellResult* bus = Find(results, "qvserver");
  std::printf(" %8s %8s %8s", Ratio(bus, Find(results, "minimal")).c_str(),
              Ratio(bus, Find(results, "zmq")).c_str(),
              Ratio(bus, Find(results, "lockfree")).c_str());
  for (const auto& r : results) {
    char text[40];
    std::snprintf(text, sizeof text, "%.1f/%.1f", r.result.p50us, r.result.p99us);
    std::printf(" %15s", text);
  }
  std::printf("\n");
  std::fflush(stdout);
}
