#include "bench/frames.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/copy_cost.h"
#include "bench/frames_rig.h"
#include "bench/placement.h"
#include "plugin/qvplugin.h"

// How the core's processor time is measured. Every thread's CPU clock is
// exact (the scheduler's runtime in ns), so the core's share is what the
// process used over the measured window less what the others used in it:
//
//   core = process CPU (CLOCK_PROCESS_CPUTIME_ID)
//        - the source's Read threads outside their post calls
//        - qvbench's own thread (it sleeps)
//
// The source takes its Read threads' times on their CPU clocks
// (CLOCK_THREAD_CPUTIME_ID, frame_stats.h), reading the clock before and
// after each post. Such a reading is a system call (some 1 µs on a virtual
// machine); the interval between the two readings around a post holds the
// end of the first and the start of the second, one reading's cost in all,
// which is the source's and not the core's: it is measured in the same run
// (`ReadingNs`, in a loop, where a reading is cheapest, so the correction
// errs towards the core) and taken off, once per frame. The receivers take
// no times: their Write (two bytes read, a few counters) costs less than two
// readings would, so it stays in the core's figure, which errs towards the
// core by that much. What is left is every core thread, known or not: the posts'
// copy and queueing on the Read threads, the dispatcher, the scheduler,
// anything else the core starts. Divided by the frames accepted in the
// window. Beside it, its parts: the Read threads inside post, the threads
// that called Write (the dispatcher, with the Write calls), and the rest.

namespace {

using Clock = std::chrono::steady_clock;
// Bounds that only keep a broken run from hanging, generous for sanitizer
// builds: for the streams' start, and for their end and their last frames
// after the cancellation (each stream has at most one frame in flight). Two
// sizes that fail both stay within the CI test's time-out.
constexpr auto START_BOUND = std::chrono::seconds(20);
constexpr auto END_BOUND = std::chrono::seconds(10);
constexpr int WARMUP_FRAMES = 3;  // per stream, before the window opens

uint64_t ClockNs(clockid_t clock) {
  timespec t;
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

template <class T>
T Load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

// Waits, looking every 5 ms, until `done()` holds; false after `bound`.
bool WaitFor(Clock::duration bound, const std::function<bool()>& done) {
  const Clock::time_point deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What one reading of a thread's CPU clock costs, on that clock: the median
// of a few batches, measured once.
double ReadingNs() {
  static const double cost = [] {
    constexpr int READINGS = 2000;
    std::vector<double> batches;
    for (int batch = 0; batch < 7; ++batch) {
      const uint64_t start = FramesThreadNs();
      uint64_t last = start;
      for (int i = 0; i < READINGS; ++i) last = FramesThreadNs();
      batches.push_back(static_cast<double>(last - start) / READINGS);
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
  }();
  return cost;
}

// Every counter the window needs, read at one moment.
struct Sample {
  Clock::time_point wall;
  uint64_t processNs = 0, benchNs = 0;
  uint64_t accepted = 0, insideNs = 0, outsideNs = 0;
  uint64_t deliverersNs = 0;
};

std::vector<clockid_t> Deliverers(const FramesRig& rig) {
  std::vector<clockid_t> clocks;
  for (int r = 0; r < FramesRig::RECEIVERS; ++r) {
    const FrameReceiverStats* stats = rig.receiver(r);
    const int count = Load(stats->delivererCount);
    for (int i = 0; i < count; ++i) {
      if (std::find(clocks.begin(), clocks.end(), stats->deliverers[i]) == clocks.end())
        clocks.push_back(stats->deliverers[i]);
    }
  }
  return clocks;
}

Sample Take(const FramesRig& rig, const std::vector<clockid_t>& deliverers) {
  Sample s;
  s.wall = Clock::now();
  s.processNs = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
  s.benchNs = ClockNs(CLOCK_THREAD_CPUTIME_ID);
  int count = 0;
  const FrameStream* streams = rig.streams(&count);
  for (int i = 0; i < count; ++i) {
    s.accepted += Load(streams[i].accepted);
    s.insideNs += Load(streams[i].insideNs);
    s.outsideNs += Load(streams[i].outsideNs);
  }
  for (clockid_t clock : deliverers) s.deliverersNs += ClockNs(clock);
  return s;
}

struct PhaseResult {
  int sources = 0;
  uint32_t frameBytes = 0;
  double seconds = 0;          // of the window
  double fpsPerSource = 0;     // in the window
  uint64_t posted = 0;         // accepted over the whole run
  uint64_t deliveredEach = 0;  // the least any receiver got
  double coreUs = 0, readPostUs = 0, dispatcherUs = 0, otherUs = 0;
  double readingUs = 0;  // one thread CPU clock reading, taken off per frame
  CopyCost copy;
  std::string problem;  // empty: no frame lost
};

// Everything that must hold once the streams have ended and drained.
std::string Check(const FramesRig& rig, PhaseResult& result) {
  int count = 0;
  const FrameStream* streams = rig.streams(&count);
  std::string problem;
  auto note = [&](const std::string& text) { problem += (problem.empty() ? "" : "; ") + text; };
  result.deliveredEach = UINT64_MAX;
  for (int i = 0; i < count; ++i) {
    const FrameStream& s = streams[i];
    result.posted += Load(s.accepted);
    if (Load(s.dropped) != 0)
      note("stream " + std::to_string(i) + ": " + std::to_string(Load(s.dropped)) +
           " frames refused for want of memory");
    if (Load(s.accepted) == 0) note("stream " + std::to_string(i) + " posted nothing");
    if (Load(s.lastVerdict) != POST_STREAM_REFUSED)
      note("stream " + std::to_string(i) + " ended with verdict " +
           std::to_string(Load(s.lastVerdict)) + " before it was cancelled");
  }
  for (int r = 0; r < FramesRig::RECEIVERS; ++r) {
    const FrameReceiverStats* stats = rig.receiver(r);
    const std::string who = "receiver " + std::to_string(r) + ": ";
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
      const uint64_t got = Load(stats->delivered[i]), sent = Load(streams[i].accepted);
      total += got;
      if (got != sent)
        note(who + "stream " + std::to_string(i) + " delivered " + std::to_string(got) + " of " +
             std::to_string(sent));
    }
    result.deliveredEach = std::min(result.deliveredEach, total);
    if (Load(stats->damaged) != 0)
      note(who + std::to_string(Load(stats->damaged)) + " frames out of order or damaged");
    if (Load(stats->foreign) != 0) note(who + "frames of an unknown stream");
  }
  return problem;
}

bool AllEnded(const FramesRig& rig) {
  int count = 0;
  const FrameStream* streams = rig.streams(&count);
  for (int i = 0; i < count; ++i)
    if (!Load(streams[i].ended)) return false;
  return true;
}

bool Drained(const FramesRig& rig) {
  int count = 0;
  const FrameStream* streams = rig.streams(&count);
  for (int r = 0; r < FramesRig::RECEIVERS; ++r)
    for (int i = 0; i < count; ++i)
      if (Load(rig.receiver(r)->delivered[i]) < Load(streams[i].accepted)) return false;
  return true;
}

PhaseResult RunPhase(int sources, uint32_t frameBytes, const FramesSettings& settings) {
  PhaseResult result;
  result.sources = sources;
  result.frameBytes = frameBytes;
  result.copy = MeasureCopy(frameBytes, settings.coldRegion);

  FramesRig rig(sources, frameBytes, settings.fps);
  if (!rig.ok()) {
    result.problem = rig.error();
    return result;
  }
  int count = 0;
  const FrameStream* streams = rig.streams(&count);
  const bool warm = WaitFor(START_BOUND, [&] {
    for (int i = 0; i < count; ++i)
      if (Load(streams[i].accepted) < WARMUP_FRAMES || Load(streams[i].ended)) return false;
    for (int r = 0; r < FramesRig::RECEIVERS; ++r)
      if (Load(rig.receiver(r)->delivererCount) == 0) return false;
    return true;
  });
  if (!warm) {
    result.problem = "the streams did not start";
    rig.Cancel();
    return result;
  }

  const std::vector<clockid_t> deliverers = Deliverers(rig);
  const Sample a = Take(rig, deliverers);
  std::this_thread::sleep_until(a.wall + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(settings.seconds)));
  const Sample b = Take(rig, deliverers);

  rig.Cancel();
  if (!WaitFor(END_BOUND, [&] { return AllEnded(rig); })) {
    result.problem = "a stream did not end after its cancellation";
  } else if (!WaitFor(END_BOUND, [&] { return Drained(rig); })) {
    result.problem = "frames were not delivered";
  }
  const std::string checked = Check(rig, result);
  if (!checked.empty()) result.problem += (result.problem.empty() ? "" : "; ") + checked;
  rig.Stop();

  const double frames = static_cast<double>(b.accepted - a.accepted);
  result.seconds = std::chrono::duration<double>(b.wall - a.wall).count();
  if (frames > 0 && result.seconds > 0) {
    auto us = [&](double ns) { return ns / frames / 1e3; };
    const double process = static_cast<double>(b.processNs - a.processNs);
    const double bench = static_cast<double>(b.benchNs - a.benchNs);
    const double outside = static_cast<double>(b.outsideNs - a.outsideNs);
    const double readings = ReadingNs() * frames;
    const double inside = static_cast<double>(b.insideNs - a.insideNs) - readings;
    const double dispatcher = static_cast<double>(b.deliverersNs - a.deliverersNs);
    result.readingUs = readings / frames / 1e3;
    result.coreUs = us(process - bench - outside - readings);
    result.readPostUs = us(inside);
    result.dispatcherUs = us(dispatcher);
    result.otherUs = result.coreUs - result.readPostUs - result.dispatcherUs;
    result.fpsPerSource = frames / result.seconds / sources;
  } else if (result.problem.empty()) {
    result.problem = "no frame in the measured window";
  }
  return result;
}

// The goals: the core's time per frame against one cold copy.
double Goal(uint32_t frameBytes) {
  if (frameBytes == 204800) return 1.5;
  if (frameBytes == 1048576) return 1.2;
  return 0;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

void PrintCsvHeader() {
  std::printf(
      "frame_bytes,sources,fps_per_source,seconds,posted,delivered_each,core_us_per_frame,"
      "read_post_us,dispatcher_us,other_us,clock_reading_us,cold_copy_us,cold_to_cold_copy_us,"
      "hot_copy_us,core_per_cold,core_per_hot\n");
}

void PrintCsvLine(const PhaseResult& r) {
  std::printf("%u,%d,%.2f,%.2f,%lu,%lu,%.2f,%.2f,%.2f,%.2f,%.3f,%.2f,%.2f,%.2f,%.3f,%.3f\n",
              r.frameBytes, r.sources, r.fpsPerSource, r.seconds,
              static_cast<unsigned long>(r.posted), static_cast<unsigned long>(r.deliveredEach),
              r.coreUs, r.readPostUs, r.dispatcherUs, r.otherUs, r.readingUs, r.copy.coldUs,
              r.copy.coldBothUs, r.copy.hotUs, Ratio(r.coreUs, r.copy.coldUs),
              Ratio(r.coreUs, r.copy.hotUs));
  std::fflush(stdout);
}

void PrintTableHeader(const FramesSettings& settings) {
  std::printf(
      "frames: paced streams at %d fps, 3 receivers of every frame, %.1f s measured per size%s\n"
      "core us = (process CPU - the source's threads outside post - qvbench's thread) / frame,\n"
      "  on per-thread CPU clocks, less one clock reading per frame; the receivers' Writes\n"
      "  stay in it. Its parts: Read threads inside post / threads that called Write / other.\n"
      "Copies: cold = source in memory, destination in cache; cold>cold = both in memory.\n",
      settings.fps, settings.seconds, settings.pin ? ", every thread on one processor" : "");
  std::printf("%8s %4s %6s %7s %9s %7s %19s %7s %9s %6s %9s %8s %9s\n", "size", "src", "fps",
              "posted", "delivered", "core us", "post/dispatch/other", "cold us", "cold>cold",
              "hot us", "core/cold", "core/hot", "goal");
}

void PrintTableRow(const PhaseResult& r) {
  char parts[48], goal[24] = "-";
  std::snprintf(parts, sizeof parts, "%.1f/%.1f/%.1f", r.readPostUs, r.dispatcherUs, r.otherUs);
  if (Goal(r.frameBytes) > 0) {
    std::snprintf(goal, sizeof goal, "%s %.1fx",
                  Ratio(r.coreUs, r.copy.coldUs) <= Goal(r.frameBytes) ? "met" : "miss",
                  Goal(r.frameBytes));
  }
  std::printf("%8u %4d %6.1f %7lu %9lu %7.1f %19s %7.1f %9.1f %6.1f %9.2f %8.2f %9s\n",
              r.frameBytes, r.sources, r.fpsPerSource, static_cast<unsigned long>(r.posted),
              static_cast<unsigned long>(r.deliveredEach), r.coreUs, parts, r.copy.coldUs,
              r.copy.coldBothUs, r.copy.hotUs, Ratio(r.coreUs, r.copy.coldUs),
              Ratio(r.coreUs, r.copy.hotUs), goal);
  std::fflush(stdout);
}

}  // namespace

bool RunFrames(const FramesSettings& settings) {
  if (settings.csv) {
    PrintCsvHeader();
  } else {
    PrintTableHeader(settings);
  }
  // With --pin the phase's threads, the Core's included, inherit the first
  // processor of the process: one placement for every run.
  Placement::Scoped pin(settings.pin ? 0 : -1);
  bool ok = true;
  for (size_t i = 0; i < settings.frameBytes.size(); ++i) {
    const int sources = settings.sources.size() == 1 ? settings.sources[0] : settings.sources[i];
    const PhaseResult result = RunPhase(sources, settings.frameBytes[i], settings);
    if (settings.csv) {
      PrintCsvLine(result);
    } else {
      PrintTableRow(result);
    }
    if (!result.problem.empty()) {
      ok = false;
      std::fprintf(stderr, "qvbench: frames of %u bytes, %d sources: FAILED: %s\n",
                   result.frameBytes, sources, result.problem.c_str());
    }
  }
  if (ok) {
    std::fprintf(stderr, "qvbench: frames: every frame posted reached every receiver, in order\n");
  }
  return ok;
}
