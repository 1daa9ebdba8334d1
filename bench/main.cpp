// qvbench: the bus side by side with its references, over a grid of
// producers x subscribers x payload sizes; and the bus's idle and backlog
// footprint. See usage() for the options.
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/footprint.h"
#include "bench/frame_stats.h"
#include "bench/frames.h"
#include "bench/harness.h"
#include "bench/report.h"
#include "bench/summary.h"

namespace {

void Usage() {
  std::fprintf(
      stderr,
      "usage: qvbench [--csv] [--quick] [--check] [--pin] [--interleave] [--turns=WAIT,PASS]\n"
      "               [--reps=5] [--variants=a,b] [--producers=1,4] [--subscribers=1,4]\n"
      "               [--sizes=0,64,...]\n"
      "       qvbench --idle[=SECONDS]\n"
      "       qvbench --queue-memory[=EVENTS]\n"
      "       qvbench --summarize RUN.csv...   (Markdown summary of --csv runs)\n"
      "       qvbench --frames [--csv] [--quick] [--pin] [--sources=16,32]\n"
      "               [--frame-bytes=204800,1048576] [--seconds=5]\n"
      "  --csv     one line per cell and variant: P,M,S,variant,events_per_s,p50_us,p99_us\n"
      "  --quick   short repetitions (the whole grid in seconds)\n"
      "  --check   exit with status 1 unless every event reached every subscriber\n"
      "            once, in order, with the right checksum\n"
      "  --reps=N  timed repetitions per cell and variant; the median is reported\n"
      "  --pin     every thread on a fixed processor, the same for every variant\n"
      "  --interleave  the variants' repetitions in turn, not one variant after another\n"
      "  --turns=WAIT,PASS  each step waits for a byte on the FIFO WAIT and then writes\n"
      "            one to PASS: two processes measure in lockstep (scripts/bench-compare)\n"
      "  --frames  paced 30 fps streams (one source per stream, one count per frame size\n"
      "            or one for all) to 3 receivers through a Core: frames lost (exit 1 if\n"
      "            any) and the core's processor time per frame beside one frame copy;\n"
      "            --quick: 2 sources, 0.5 s per size\n");
}

// Splits at commas and drops empty items, so "16,,32" gives {16, 32}. Text that is not a number
// becomes 0 without any error, which leaves range checks to the caller.
template <class T>
std::vector<T> ParseList(const char* text) {
  std::vector<T> values;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (!item.empty()) values.push_back(static_cast<T>(std::strtoull(item.c_str(), nullptr, 10)));
  }
  return values;
}

// Accepts the bare name, with a null value, or the name followed by '=', with the text after it.
// Comparing just the prefix would not do: for "--idle", the argument "--idlex" passes strncmp and
// is turned down by the character that follows. "--idle=" gives an empty string, not null. The
// value points into `arg`, so nothing is copied or freed.
bool Option(const char* arg, const char* name, const char** value) {
  const size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0) return false;
  if (arg[length] == '\0') {
    *value = nullptr;
    return true;
  }
  if (arg[length] != '=') return false;
  *value = arg + length + 1;
  return true;
}

}  // namespace

// Picks one mode: summary, frames, footprint or the grid, in that order of precedence. The exit
// status is 2 for arguments it refuses, 1 for a run that failed and 0 otherwise.
int main(int argc, char** argv) {
  bool csv = false, quick = false, check = false, idle = false, queueMemory = false, pin = false;
  bool frames = false;
  FramesSettings framesSettings;
  bool framesSourcesGiven = false, framesSecondsGiven = false;
  double idleSeconds = 10;
  long queuedEvents = 1000000;
  std::vector<int> producers = {1, 4}, subscribers = {1, 4};
  std::vector<uint32_t> sizes = {0, 64, 4096, 65536, 1048576};
  std::vector<std::string> wanted;
  Settings settings;
  std::string turnFifos;
  // Recognised only as the first argument; everything after it is taken as a file name, so no
  // other option is parsed and wxWidgets is not started.
  if (argc > 1 && !std::strcmp(argv[1], "--summarize")) {
    return Summarize(std::vector<std::string>(argv + 2, argv + argc)) ? 0 : 1;
  }
  for (int i = 1; i < argc; ++i) {
    // Reset for each argument, because Option writes it only on a match. A match whose value is
    // missing or unusable falls through the rest of the chain to the usage text: "--reps=0"
    // matches, fails the > 0 test and ends with status 2.
    const char* value = nullptr;
    if (!std::strcmp(argv[i], "--csv")) {
      csv = true;
    } else if (!std::strcmp(argv[i], "--quick")) {
      quick = true;
    } else if (!std::strcmp(argv[i], "--pin")) {
      pin = true;
    } else if (Option(argv[i], "--reps", &value) && value && std::atoi(value) > 0) {
      settings.reps = std::atoi(value);
    } else if (!std::strcmp(argv[i], "--interleave")) {
      settings.interleave = true;
    } else if (Option(argv[i], "--turns", &value) && value && std::strchr(value, ',')) {
      turnFifos = value;
    } else if (!std::strcmp(argv[i], "--check")) {
      check = true;
    } else if (Option(argv[i], "--idle", &value)) {
      idle = true;
      // A bare --idle keeps the default of 10 seconds, while --idle=3 replaces it.
      if (value) idleSeconds = std::atof(value);
    } else if (Option(argv[i], "--queue-memory", &value)) {
      queueMemory = true;
      if (value) queuedEvents = std::atol(value);
    } else if (!std::strcmp(argv[i], "--frames")) {
      frames = true;
    } else if (Option(argv[i], "--sources", &value) && value) {
      framesSettings.sources = ParseList<int>(value);
      framesSourcesGiven = true;
    } else if (Option(argv[i], "--frame-bytes", &value) && value) {
      framesSettings.frameBytes = ParseList<uint32_t>(value);
    } else if (Option(argv[i], "--seconds", &value) && value && std::atof(value) > 0) {
      framesSettings.seconds = std::atof(value);
      framesSecondsGiven = true;
    } else if (Option(argv[i], "--variants", &value) && value) {
      std::stringstream stream(value);
      // Names add up when the option is repeated, unlike the numeric lists, where the last one
      // given replaces the others.
      for (std::string name; std::getline(stream, name, ',');) wanted.push_back(name);
    } else if (Option(argv[i], "--producers", &value) && value) {
      producers = ParseList<int>(value);
    } else if (Option(argv[i], "--subscribers", &value) && value) {
      subscribers = ParseList<int>(value);
    } else if (Option(argv[i], "--sizes", &value) && value) {
      sizes = ParseList<uint32_t>(value);
    } else {
      Usage();
      return 2;
    }
  }
  // The harness divides its flow-control window by the producer count, so 0 must not get through.
  // This also catches an item that ParseList could not read as a number.
  for (int p : producers) {
    if (p < 1 || p > BENCH_MAX_PRODUCERS) {
      std::fprintf(stderr, "qvbench: 1 to %d producers\n", BENCH_MAX_PRODUCERS);
      return 2;
    }
  }

  if (frames) {
    // Settled after parsing, so that the order of --quick, --sources and --frame-bytes does not
    // matter and an explicit count wins. The default {16, 32} stands only while there are two
    // frame sizes: with --frame-bytes=4096 there is one size against two counts, so a single 16 is
    // used.
    if (!framesSourcesGiven && quick) {
      framesSettings.sources = {2};
    } else if (!framesSourcesGiven &&
               framesSettings.frameBytes.size() != framesSettings.sources.size()) {
      framesSettings.sources = {16};  // sizes other than the default two: 16 sources each
    }
    if (quick) {
      if (!framesSecondsGiven) framesSettings.seconds = 0.5;
      framesSettings.coldRegion = 64u << 20;  // still past this machine's 32 MiB L3
    }
    const auto& s = framesSettings.sources;
    const auto& b = framesSettings.frameBytes;
    // One count serves every frame size; otherwise the lists pair up by position. Sources {16, 32}
    // with two sizes pass, but with three sizes they are refused.
    bool valid = !s.empty() && !b.empty() && (s.size() == 1 || s.size() == b.size());
    for (int n : s) valid = valid && n >= 1 && n <= FRAMES_MAX_SOURCES;
    for (uint32_t bytes : b) valid = valid && bytes >= 8;
    if (!valid) {
      std::fprintf(stderr,
                   "qvbench: --sources: 1 to %d, one count or one per frame size; "
                   "--frame-bytes: 8 or more\n",
                   FRAMES_MAX_SOURCES);
      return 2;
    }
    framesSettings.csv = csv;
    framesSettings.pin = pin;
  }

  // Lives until main returns. Whatever is declared below is destroyed before it, so the
  // measurements and their objects end while wxWidgets is still initialised.
  wxInitializer framework;
  if (!framework.IsOk()) {
    std::fprintf(stderr, "qvbench: cannot initialise wxWidgets\n");
    return 1;
  }
  wxLog::EnableLogging(false);  // the loader's messages would interleave with the figures

  if (frames) return RunFrames(framesSettings) ? 0 : 1;

  if (idle || queueMemory) {
    bool ok = true;
    // Both footprint modes may be asked for together. The call stands left of `&& ok` so that the
    // second measurement still runs after the first has failed.
    if (idle) ok = MeasureIdle(idleSeconds) && ok;
    if (queueMemory) ok = MeasureQueueMemory(queuedEvents) && ok;
    return ok ? 0 : 1;
  }

  std::vector<Variant> variants;
  for (const Variant& v : AvailableVariants()) {
    // Without --variants everything is kept. The result follows the order of AvailableVariants,
    // not the order of the names on the command line.
    bool keep = wanted.empty();
    for (const auto& name : wanted) keep = keep || name == v.name;
    if (keep) variants.push_back(v);
  }
  if (quick) {
    // Overrides the times and the sample limit but not the repetitions, so --quick --reps=9 still
    // makes nine short ones.
    settings.repSeconds = 0.01;
    settings.latencySeconds = 0.01;
    settings.maxLatencySamples = 2000;
  }

  if (csv) {
    PrintCsvHeader();
  } else {
    PrintTableHeader(variants);
  }
  std::unique_ptr<Turns> turns;
  if (!turnFifos.empty()) {
    // Parsing accepted --turns only with a comma in it, so `find` succeeds here. The split is at
    // the first comma.
    const size_t comma = turnFifos.find(',');
    std::string error;
    turns = Turns::Open(turnFifos.substr(0, comma), turnFifos.substr(comma + 1), error);
    if (!turns) {
      std::fprintf(stderr, "qvbench: %s\n", error.c_str());
      return 1;
    }
  }
  int failed = 0;
  // Sizes vary fastest. The defaults make 2 x 2 x 5 = 20 cells, each measured for all the chosen
  // variants before the next begins.
  for (int p : producers) {
    for (int m : subscribers) {
      for (uint32_t s : sizes) {
        const Cell cell{p, m, s, pin};
        const std::vector<CellResult> measured = MeasureCell(variants, cell, settings, turns.get());
        std::vector<VariantResult> results;
        // MeasureCell returns its results in the order of `variants`, with or without
        // interleaving, so one index pairs a name with its figures.
        for (size_t v = 0; v < variants.size(); ++v) {
          results.push_back({variants[v].name, measured[v]});
          const CellResult& r = measured[v];
          // An unverified result is reported at once and the grid carries on. Its figures are
          // still printed, and without --check it does not change the exit status.
          if (!r.verified) {
            ++failed;
            std::fprintf(stderr, "qvbench: P=%d M=%d S=%u %s: %s\n", p, m, s, variants[v].name,
                         r.problem.c_str());
          }
          if (csv) PrintCsvLine(cell, results.back());
        }
        // A table row sets all variants side by side, so it has to wait for the whole cell,
        // whereas CSV has a line for each variant.
        if (!csv) PrintTableRow(cell, results);
      }
    }
  }
  if (check && failed) {
    std::fprintf(stderr, "qvbench: check failed in %d cells\n", failed);
  } else if (check) {
    std::fprintf(stderr,
                 "qvbench: check passed: every event reached every subscriber once, in order\n");
  }
  return check && failed ? 1 : 0;
}
