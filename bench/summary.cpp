/*
 * Merges the CSV files of several benchmark runs into a Markdown report: a table of medians per
 * cell, then a verdict for each target. Each file becomes one map from cell to variant to figures.
 * The helpers take one number from each run that has it and reduce the list to median, lowest and
 * highest. Ratios are formed inside a run before the median is taken, so they need not equal the
 * quotient of the printed throughputs.
 */
#include "bench/summary.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

namespace {

struct Figures {
  double eventsPerSecond = 0, p50 = 0, p99 = 0;
};
using CellKey = std::tuple<int, int, long>;                     // P, M, S
using Run = std::map<CellKey, std::map<std::string, Figures>>;  // cell -> variant -> figures

// False means only that the file could not be opened. A file with just a header gives an empty
// run, which still counts in the printed number of runs.
bool ReadRun(const std::string& path, Run& run) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string p, m, s, variant, eps, p50, p99;
    if (!std::getline(fields, p, ',') || !std::getline(fields, m, ',') ||
        !std::getline(fields, s, ',') || !std::getline(fields, variant, ',') ||
        !std::getline(fields, eps, ',') || !std::getline(fields, p50, ',') ||
        !std::getline(fields, p99, ',')) {
      // A line with fewer than seven fields, such as a blank one, is skipped without a message.
      continue;
    }
    // If a file repeats a cell and variant, the last line wins.
    run[{std::stoi(p), std::stoi(m), std::stol(s)}][variant] = {std::stod(eps), std::stod(p50),
                                                                std::stod(p99)};
  }
  return true;
}

// present tells a missing measurement from a real zero.
struct Spread {
  double median = 0, low = 0, high = 0;
  bool present = false;
};

Spread Over(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  spread.present = true;
  spread.low = values.front();
  spread.high = values.back();
  // With an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
  spread.median = values[values.size() / 2];
  return spread;
}

// The value of `f` in every run that has both variants of the cell.
Spread Ratio(const std::vector<Run>& runs, const CellKey& cell, const char* other,
             const std::function<double(const Figures&, const Figures&)>& f) {
  std::vector<double> values;
  for (const Run& run : runs) {
    auto c = run.find(cell);
    if (c == run.end()) continue;
    auto bus = c->second.find("qvserver");
    auto ref = c->second.find(other);
    // A run that lacks either side is left out, so a ratio never mixes two runs.
    if (bus == c->second.end() || ref == c->second.end()) continue;
    values.push_back(f(bus->second, ref->second));
  }
  return Over(values);
}

// The member pointer picks the figure, so one function serves throughput, p50 and p99.
Spread Median(const std::vector<Run>& runs, const CellKey& cell, const std::string& variant,
              double Figures::*field) {
  std::vector<double> values;
  for (const Run& run : runs) {
    auto c = run.find(cell);
    if (c == run.end()) continue;
    auto v = c->second.find(variant);
    if (v != c->second.end()) values.push_back(v->second.*field);
  }
  return Over(values);
}

std::string Show(const Spread& s, const char* format = "%.2f") {
  if (!s.present) return "-";
  char median[32], low[32], high[32], text[112];
  std::snprintf(median, sizeof median, format, s.median);
  std::snprintf(low, sizeof low, format, s.low);
  std::snprintf(high, sizeof high, format, s.high);
  std::snprintf(text, sizeof text, "%s (%s–%s)", median, low, high);
  return text;
}

// Division drops the remainder, so 1536 shows as "1 KiB".
std::string Size(long s) {
  if (s >= 1048576) return std::to_string(s / 1048576) + " MiB";
  if (s >= 1024) return std::to_string(s / 1024) + " KiB";
  return std::to_string(s) + " B";
}

// Above 1 means that a is faster; a reference of zero gives 0 instead of a division by zero.
double Throughput(const Figures& a, const Figures& b) {
  return b.eventsPerSecond > 0 ? a.eventsPerSecond / b.eventsPerSecond : 0;
}
// For latencies, below 1 is better: 5 µs against 10 µs gives 0.5. Their targets therefore set an
// upper bound.
double P50(const Figures& a, const Figures& b) { return b.p50 > 0 ? a.p50 / b.p50 : 0; }
double P99(const Figures& a, const Figures& b) { return b.p99 > 0 ? a.p99 / b.p99 : 0; }

// One row of the verdict table: applies picks the cells, other names the reference variant, and
// the median of ratio is held against bound.
struct Target {
  std::string what;
  std::function<bool(const CellKey&)> applies;
  const char* other;
  std::function<double(const Figures&, const Figures&)> ratio;
  bool atLeast;  // true: ratio >= bound; false: ratio <= bound
  double bound;
};

}  // namespace

// All files are read before anything is printed, so an unreadable one leaves no partial report.
bool Summarize(const std::vector<std::string>& csvFiles) {
  std::vector<Run> runs;
  for (const auto& path : csvFiles) {
    Run run;
    if (!ReadRun(path, run)) {
      std::fprintf(stderr, "qvbench: cannot read %s\n", path.c_str());
      return false;
    }
    runs.push_back(std::move(run));
  }
  std::vector<CellKey> cells;
  for (const Run& run : runs)
    for (const auto& entry : run) cells.push_back(entry.first);
  // unique removes only neighbours, so the sort must come first. It also puts the rows in order of
  // P, then M, then S.
  std::sort(cells.begin(), cells.end());
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  std::vector<std::string> variants = {"qvserver", "minimal", "zmq", "lockfree"};

  std::printf(
      "Median of %zu runs; ratios are taken within each run, shown as median (lowest–"
      "highest).\n\n",
      runs.size());
  std::printf(
      "| P | M | S | qvserver ev/s | minimal ev/s | zmq ev/s | lockfree ev/s | qvserver/minimal | "
      "qvserver/zmq | qvserver/lockfree | p50 µs q / min / zmq / lf | p99 µs q / min / zmq / lf "
      "|\n");
  std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const CellKey& cell : cells) {
    std::printf("| %d | %d | %s |", std::get<0>(cell), std::get<1>(cell),
                Size(std::get<2>(cell)).c_str());
    for (const auto& v : variants) {
      Spread s = Median(runs, cell, v, &Figures::eventsPerSecond);
      std::printf(" %s |", s.present ? std::to_string(static_cast<long>(s.median)).c_str() : "-");
    }
    std::printf(" %s | %s | %s |", Show(Ratio(runs, cell, "minimal", Throughput)).c_str(),
                Show(Ratio(runs, cell, "zmq", Throughput)).c_str(),
                Show(Ratio(runs, cell, "lockfree", Throughput)).c_str());
    // Fills the last two columns, p50 and then p99, each listing the variants in the order the
    // heading names them.
    for (double Figures::*field : {&Figures::p50, &Figures::p99}) {
      std::string text;
      for (const auto& v : variants) {
        Spread s = Median(runs, cell, v, field);
        char value[32];
        std::snprintf(value, sizeof value, "%.1f", s.median);
        text += (text.empty() ? "" : " / ") + (s.present ? std::string(value) : "-");
      }
      std::printf(" %s |", text.c_str());
    }
    std::printf("\n");
  }

  // The target predicates capture these by reference, so they must outlive the list.
  auto P = [](const CellKey& c) { return std::get<0>(c); };
  auto M = [](const CellKey& c) { return std::get<1>(c); };
  auto S = [](const CellKey& c) { return std::get<2>(c); };
  const std::vector<Target> targets = {
      {"throughput ≥ 1.0× minimal, every cell", [](const CellKey&) { return true; }, "minimal",
       Throughput, true, 1.0},
      {"throughput ≥ 1.0× zmq, every cell", [](const CellKey&) { return true; }, "zmq", Throughput,
       true, 1.0},
      {"p50 ≤ minimal's, every cell", [](const CellKey&) { return true; }, "minimal", P50, false,
       1.0},
      {"p99 ≤ minimal's, every cell", [](const CellKey&) { return true; }, "minimal", P99, false,
       1.0},
      {"throughput ≥ 1.25× minimal, P = 4, S ≤ 4 KiB",
       [&](const CellKey& c) { return P(c) == 4 && S(c) <= 4096; }, "minimal", Throughput, true,
       1.25},
      {"throughput ≥ 1.4× minimal, P = 1, S = 64 KiB",
       [&](const CellKey& c) { return P(c) == 1 && S(c) == 65536; }, "minimal", Throughput, true,
       1.4},
      {"throughput ≥ 10× zmq, P = 1, M = 4",
       [&](const CellKey& c) { return P(c) == 1 && M(c) == 4; }, "zmq", Throughput, true, 10},
      {"p50 ≤ 0.5× zmq, M = 4", [&](const CellKey& c) { return M(c) == 4; }, "zmq", P50, false,
       0.5},
  };

  std::printf("\n| Target | Verdict | Cells that miss (median ratio) |\n|---|---|---|\n");
  for (const Target& target : targets) {
    std::string misses;
    int checked = 0;
    for (const CellKey& cell : cells) {
      if (!target.applies(cell)) continue;
      Spread r = Ratio(runs, cell, target.other, target.ratio);
      // Cells without both variants are not checked; a target with no checked cell reads "not
      // measured" rather than "met".
      if (!r.present) continue;
      ++checked;
      // The bound itself counts as met, and a single missing cell is enough to fail the target.
      const bool met = target.atLeast ? r.median >= target.bound : r.median <= target.bound;
      if (!met) {
        char text[96];
        std::snprintf(text, sizeof text, "%sP=%d M=%d S=%s: %.2f", misses.empty() ? "" : "; ",
                      P(cell), M(cell), Size(S(cell)).c_str(), r.median);
        misses += text;
      }
    }
    std::printf("| %s | %s | %s |\n", target.what.c_str(),
                checked == 0     ? "not measured"
                : misses.empty() ? "met"
                                 : "missed",
                misses.empty() ? "" : misses.c_str());
  }
  return true;
}
