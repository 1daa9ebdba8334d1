// Stopping the real binary in the foreground with the module shapes that
// authors write: a paced stream source, a sink that keeps frames, a module
// whose Close takes a while, a Read that ignores Close, a call that never
// returns, and producers that outrun their subscriber.
//
// Every case checks what an operator sees: the exit status, the warnings,
// and a stop that does not wait out the 3 s unload grace time. The stop
// times are printed, not asserted beyond that: their targets belong to
// measurements, not to tests.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bus/queue_limits.h"
#include "housekeeping/memory_ceiling.h"
#include "tests/stress/rel_support.h"
#include "tests/support/process_harness.h"
#include "tests/support/test_support.h"

namespace {

using namespace qvtest;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

const char* const LEFT_LOADED = "still running a call at unload";
const char* const NOT_DELIVERED = "queued events not delivered";

struct Module {
  std::string source;  // a test module's name, or "example:NAME" for a sample
  std::string file;
  std::string cfg;
};

// One run of the binary in the foreground: started, stopped by a key press
// once `ready` is in the journal, and waited for.
struct RunResult {
  int status = -1;
  double stopSeconds = 0;
  std::string journal, err;
  long peakResidentKiB = 0;
};

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class ForegroundStop : public testing::Test {
 protected:
  void Add(const Module& module) {
    const std::string target = install.bin() + "/plugins/" + module.file;
    const std::string prefix = "example:";
    const std::string built = module.source.rfind(prefix, 0) == 0
                                  ? ExamplePluginPath(module.source.substr(prefix.size()))
                                  : TestModulePath(module.source);
    std::filesystem::copy_file(built, target, std::filesystem::copy_options::overwrite_existing);
    if (!module.cfg.empty()) WriteFile(target + ".cfg", module.cfg);
  }

  // `watchFor` keeps sampling the resident size for that long before the
  // key press.
  RunResult RunOnce(const std::string& ready, std::vector<std::string> env = {},
                    std::chrono::milliseconds watchFor = std::chrono::milliseconds(0),
                    const std::string& shellPrefix = "") {
    const std::string journal = install.root() + "/journal";
    std::filesystem::remove(journal);
    SpawnOptions options;
    if (shellPrefix.empty()) {
      options.executable = install.binary();
      options.argv = {install.binary(), "--debug"};
    } else {
      options.executable = "/bin/sh";
      options.argv = {"sh", "-c", shellPrefix + "; exec " + install.binary() + " --debug"};
    }
    options.home = install.home();
    options.stdinPipe = true;
    env.push_back("QV_PROBE_FILE=" + journal);
    options.env = env;
    RunResult run;
    Process server(options);
    EXPECT_TRUE(server.WaitForStdout("press any key")) << server.out() << server.err();
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(journal).find(ready) != std::string::npos; }))
        << "never saw '" << ready << "'\n"
        << ReadFile(journal) << server.err();
    const auto watchEnd = Clock::now() + watchFor;
    while (Clock::now() < watchEnd) {
      run.peakResidentKiB = std::max(run.peakResidentKiB, ResidentKiB(server.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto pressed = Clock::now();
    server.WriteStdin("\n");
    run.status = server.Wait(std::chrono::seconds(60));
    run.stopSeconds = std::chrono::duration<double>(Clock::now() - pressed).count();
    run.journal = ReadFile(journal);
    run.err = server.err();
    return run;
  }

  void TearDown() override {
    for (pid_t pid : RunningInstances(install.binary())) KillAndReap(pid);
  }

  ServerInstall install;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Sources that stream as fast as pacing lets them, with sinks that keep
// frames: every stop is clean and does not wait for the grace time.
TEST_F(ForegroundStop, PacedSourcesStopPromptlyAndCleanly) {
  const Module source{"shape_source", "source.so", "id=0x7100\n"};
  const Module sink{"shape_sink", "sink.so", "id=0x7200\nretain_every=4\n"};
  const Module slowCloser{"shape_sink", "flush.so", "id=0x7201\nretain_every=0\nclose_ms=200\n"};
  const Module threaded{"shape_source", "source.so", "id=0x7100\nown_thread=1\n"};
  const Module keepingSink{"shape_sink", "sink.so",
                           "id=0x7200\nretain_every=4\nrelease_at_close=0\n"};
  struct Case {
    const char* name;
    std::vector<Module> modules;
    const char* ready;
  };
  const std::vector<Case> cases = {
      {"source and a sink that keeps every 4th frame", {source, sink}, "source streaming"},
      {"the same with a Close that takes 200 ms", {source, sink, slowCloser}, "source streaming"},
      {"a source that also posts from a thread of its own",
       {threaded, sink, slowCloser},
       "source streaming"},
      {"a sink that keeps its last frame through Close", {source, keepingSink}, "source streaming"},
      {"framesource with a sink that never cancels the stream",
       {{"example:framesource", "framesource.so", ""},
        {"shape_source", "opener.so", "id=0x7101\nserve=0\n"},
        sink},
       "sink receiving"},
      {"framesource, recorder and a Close that takes 200 ms",
       {{"example:framesource", "framesource.so", ""},
        {"example:recorder", "recorder.so", ""},
        slowCloser},
       "sink receiving"},
  };
  const long runs = reltest::Scaled("QV_STOP_RUNS", 5, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(install.bin() + "/plugins"))
      std::filesystem::remove(entry.path());
    for (const Module& module : c.modules) Add(module);
    double slowest = 0;
    for (long i = 0; i < runs; ++i) {
      RunResult run = RunOnce(c.ready, {"QV_FRAMESOURCE_FPS=1000", "QV_RECORDER_FRAMES=0",
                                        "QV_RECORDER_FILE=" + install.root() + "/recording.qvf"});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_FALSE(Has(run.err, LEFT_LOADED)) << run.err;
      EXPECT_FALSE(Has(run.err, "Warning")) << run.err;
      EXPECT_TRUE(Has(run.journal, "disorder=0")) << run.journal;
      // The fault this guards against waited out the whole 3 s grace time.
      EXPECT_LT(run.stopSeconds, 2.5);
      slowest = std::max(slowest, run.stopSeconds);
      if (HasFailure()) return;
    }
    std::printf("%s: %ld stops, slowest %.3f s\n", c.name, runs, slowest);
  }
}

// Calls that come back late: the stop takes as long as the call, or the
// grace time, and the process still ends cleanly.
TEST_F(ForegroundStop, LateCallsEndTheStopCleanly) {
  struct Case {
    const char* name;
    const char* cfg;
    double atLeast;   // seconds the stop must take
    bool leftLoaded;  // the grace time runs out
  };
  const std::vector<Case> cases = {
      {"a Read that ignores Close for 1 s", "linger_ms=1000\n", 1.0, false},
      {"a Read that never returns", "never_return=1\n", 3.0, true},
      {"a Read that returns just after the grace time", "linger_ms=3050\n", 3.0, true},
  };
  Add({"shape_sink", "sink.so", "id=0x7200\nretain_every=4\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Add({"shape_source", "source.so", std::string("id=0x7100\n") + c.cfg});
    RunResult run = RunOnce("source streaming");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Has(run.err, LEFT_LOADED), c.leftLoaded) << run.err;
    EXPECT_GE(run.stopSeconds, c.atLeast);
    EXPECT_LT(run.stopSeconds, c.atLeast + 2.5);
    std::printf("%s: stop took %.3f s\n", c.name, run.stopSeconds);
  }
}

// Producers posting flat out into a subscriber that takes 10 ms per event,
// with events from 64 bytes to 1 MiB: the queue stops at its bound,
// producers are told POST_NO_MEMORY, a refused post leaves nothing behind
// (memory stays within the bound however small the events), and the stop
// cuts the backlog short, naming the module that holds it up.
TEST_F(ForegroundStop, FloodIntoASlowSubscriberIsBoundedAndStopsPromptly) {
  uint64_t installed = 0;
  {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    meminfo >> key >> kib;  // MemTotal: N kB
    installed = kib * 1024;
  }
  const QueueLimits limits = QueueLimitsFor(MemoryCeiling(installed, std::string("x86_64")));
  // A full queue: its payloads, and about 192 bytes for each queued record.
  const uint64_t bound = limits.payloadBytes + limits.events * 192;
  Add({"shape_sink", "sink.so", "id=0x7200\nretain_every=0\nwrite_ms=10\n"});
  for (const char* bytes : {"64", "65536", "1048576"}) {
    SCOPED_TRACE(std::string(bytes) + "-byte events");
    Add({"shape_flooder", "flooder.so",
         std::string("id=0x7300\nthreads=4\nbytes=") + bytes + "\n"});
    RunResult run = RunOnce("sink receiving", {}, std::chrono::seconds(3));
    EXPECT_EQ(run.status, 0) << run.err;
    // About a second of last pass, then the backlog's copies are freed: a
    // million and a half of them under ThreadSanitizer's allocator take
    // seconds more.
    EXPECT_LT(run.stopSeconds, SANITIZED ? 8.0 : 2.5);
    EXPECT_TRUE(Has(run.journal, "flooder close")) << run.journal;
    EXPECT_FALSE(Has(run.err, "alloc")) << run.err.substr(0, 2000);
    EXPECT_TRUE(Has(run.err,
                    "queued events not delivered; plugin sink.so entry Write was being "
                    "called"))
        << run.err.substr(0, 2000);
    std::printf(
        "flood of %s-byte events: peak resident %.1f MiB (bound %.1f MiB), stop took "
        "%.3f s\n",
        bytes, run.peakResidentKiB / 1024.0, bound / 1048576.0, run.stopSeconds);
    // The sanitizers keep freed memory in quarantine, so their resident size
    // says nothing about the queue, and they post too slowly to fill it.
    if (!SANITIZED) {
      EXPECT_FALSE(Has(run.journal, "no_memory=0 ")) << run.journal;
      EXPECT_LT(static_cast<uint64_t>(run.peakResidentKiB) * 1024, bound + (64u << 20));
    }
    if (HasFailure()) return;
  }
}

// A stop right after the start, with the queue full of work that modules
// queued in Open and a subscriber that answers every delivery: the last
// pass delivers all of it, the answers and the core's documents, before
// Close. A module that never stops answering itself is cut off by the
// last pass's time, with the module named.
TEST_F(ForegroundStop, TheLastPassDeliversTheQueueAndTheRepliesBeforeClose) {
  struct Case {
    const char* name;
    const char* cfg;
    const char* closeLine;  // the journal line Close logs, without the id
    bool cut;
  };
  const std::vector<Case> cases = {
      {"300 requests of 10 ms, each answered", "requests=300\nwrite_ms=10\n",
       "replier close requests=300 replies=300 refused=0 status=1 settings=1", false},
      {"a module that answers its own answers for ever", "requests=20\nwrite_ms=1\nchain=1\n",
       "replier close requests=20", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Add({"stop_replier", "replier.so", c.cfg});
    const std::string journal = install.root() + "/journal";
    std::filesystem::remove(journal);
    SpawnOptions options;
    options.executable = install.binary();
    options.argv = {install.binary(), "--debug"};
    options.home = install.home();
    options.env = {"QV_PROBE_FILE=" + journal};  // standard input empty: the stop comes at once
    Process server(options);
    const auto started = Clock::now();
    EXPECT_EQ(server.Wait(std::chrono::seconds(60)), 0) << server.err();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string lines = ReadFile(journal);
    EXPECT_TRUE(Has(lines, c.closeLine)) << lines;
    EXPECT_EQ(Has(server.err(), NOT_DELIVERED), c.cut) << server.err();
    if (c.cut) {
      EXPECT_TRUE(Has(server.err(), "plugin replier.so entry Write was being called"))
          << server.err();
      EXPECT_GE(seconds, 10.0);
    }
    std::printf("%s: ran and stopped in %.3f s\n", c.name, seconds);
  }
}

// The same flood with the address space limited well below the queue's
// bound for this machine's memory: the bound follows the limit, so the
// flood is refused while there is still memory to log with, and nothing
// aborts. (A queue allowed to fill the address space crashed the core in
// the framework's string formatting, on the warning about the backlog.)
TEST_F(ForegroundStop, FloodUnderAnAddressSpaceLimitDoesNotAbort) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
  Add({"shape_sink", "sink.so", "id=0x7200\nretain_every=0\nwrite_ms=10\n"});
  for (const char* bytes : {"64", "65536"}) {
    SCOPED_TRACE(std::string(bytes) + "-byte events");
    Add({"shape_flooder", "flooder.so",
         std::string("id=0x7300\nthreads=4\nbytes=") + bytes + "\n"});
    RunResult run = RunOnce("sink receiving", {}, std::chrono::seconds(2), "ulimit -v 400000");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(Has(run.journal, "no_memory=0 ")) << run.journal;
    // The allocator reports every allocation that fails.
    EXPECT_FALSE(Has(run.err, "alloc")) << run.err.substr(0, 2000);
    EXPECT_LT(run.stopSeconds, 2.5);
    std::printf("flood of %s-byte events under ulimit -v: stop took %.3f s\n", bytes,
                run.stopSeconds);
  }
}

}  // namespace
