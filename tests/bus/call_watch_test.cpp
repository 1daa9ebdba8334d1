// The call watch and the statistics, in-process: a Write that takes 3 s is
// warned about while it runs and reported when it returns, also when it
// releases its frame along the way; a backlog behind
// a stalled subscriber is warned about once and reported when drained; the
// statistics add up to what the modules counted themselves.
#include <gtest/gtest.h>

#include <regex>

#include "core/core.h"
#include "tests/support/probe.h"
#include "tests/support/test_support.h"

namespace {

using namespace qvtest;

bool Logged(LogCapture& log, const std::string& pattern) {
  const std::regex re(pattern);
  for (const auto& [level, text] : log.Entries())
    if (std::regex_search(text, re)) return true;
  return false;
}

std::string FindLine(LogCapture& log, const std::string& prefix) {
  for (const auto& [level, text] : log.Entries())
    if (text.rfind(prefix, 0) == 0) return text;
  return "";
}

class CallWatch : public testing::Test {
 protected:
  void SetUp() override { ProbeClear(); }
  void TearDown() override {
    if (core) core->Stop();
  }
  void Start() {
    core = std::make_unique<Core>(dir.ExecutablePath());
    core->Start();
  }
  ModuleDir dir;
  ScopedChdir workingDir{dir.path()};
  LogCapture log;
  std::unique_ptr<Core> core;
};

TEST_F(CallWatch, ALongWriteIsWarnedAboutAndItsReturnReported) {
  dir.AddModule("shape_source", "source.so", "id=0x7100\n");
  dir.AddModule("shape_sink", "sink.so", "id=0x7200\nretain_every=0\nfirst_write_ms=3000\n");
  Start();
  ASSERT_TRUE(WaitUntil([&] {
    return Logged(log, R"(^plugin sink\.so entry Write has been running for 2\.\d s$)");
  }));
  ASSERT_TRUE(WaitUntil(
      [&] { return Logged(log, R"(^plugin sink\.so entry Write returned after 3\.\d s$)"); }));
  // The call watch blames the module being called, never the source (whose
  // paced post waits meanwhile, and says so).
  EXPECT_FALSE(Logged(log, "source.so entry"));
}

// The module gives up its hold on the frame while the call still runs: the
// watch goes on seeing one call, warned about once and reported once.
TEST_F(CallWatch, AReleaseDuringALongWriteLeavesItOneCall) {
  dir.AddModule("shape_source", "source.so", "id=0x7100\n");
  dir.AddModule("shape_sink", "sink.so",
                "id=0x7200\nretain_every=0\nrelease_in_call_ms=2500\nfirst_write_ms=1000\n");
  Start();
  ASSERT_TRUE(WaitUntil(
      [&] { return Logged(log, R"(^plugin sink\.so entry Write returned after 3\.\d s$)"); }));
  int lines = 0;
  for (const auto& [level, text] : log.Entries())
    lines += text.rfind("plugin sink.so entry", 0) == 0;
  EXPECT_EQ(lines, 2);
}

TEST_F(CallWatch, ABacklogIsWarnedAboutOnceAndItsDrainReported) {
  dir.AddModule("shape_flooder", "flooder.so", "id=0x7300\nthreads=2\nbytes=64\nburst=8000\n");
  dir.AddModule("shape_sink", "sink.so", "id=0x7200\nretain_every=0\nfirst_write_ms=1500\n");
  Start();
  ASSERT_TRUE(WaitUntil([&] {
    return Logged(
        log,
        R"(^event queue backlog: \d+ events, \d+ payload bytes queued; plugin sink\.so entry Write is being called$)");
  }));
  ASSERT_TRUE(
      WaitUntil([&] { return Logged(log, R"(^event queue drained: \d+ events queued$)"); }));
  int backlogs = 0;
  for (const auto& [level, text] : log.Entries())
    backlogs += text.rfind("event queue backlog", 0) == 0;
  EXPECT_EQ(backlogs, 1);
}

TEST_F(CallWatch, StatisticsAddUpToWhatTheModulesCounted) {
  dir.AddModule("shape_flooder", "flooder.so", "id=0x7300\nthreads=2\nbytes=100\nburst=500\n");
  dir.AddModule("shape_sink", "sink.so", "id=0x7200\nretain_every=4\n");
  Start();
  // 1000 events, plus the status document through IOCTL 2.
  ASSERT_TRUE(WaitUntil([&] {
    core->LogStatistics();
    return Logged(log, R"(^statistics: plugin sink\.so ID 0x00007200: 100[01] deliveries)");
  }));
  // The sink can have the last event before the flooder's thread, back from
  // its post, has counted it.
  ASSERT_TRUE(WaitUntil([&] {
    core->LogStatistics();
    return Logged(log, R"(^statistics: plugin flooder\.so ID 0x00007300: .* 1000 events posted)");
  }));
  const std::string sink = FindLine(log, "statistics: plugin sink.so");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      sink, m,
      std::regex(
          R"(: (\d+) deliveries.*, (\d+) payloads retained, (\d+) events posted, refused: stream refused 0, not admitted 0, lapsed 0, throttled 0, no memory 0$)")))
      << sink;
  EXPECT_LE(std::stoul(m[2]), 1u);  // the last frame kept, until the next Write
  EXPECT_EQ(m[3], "0");
  core->Stop();
  // What the modules counted themselves.
  const auto writes = ProbeLinesWith("sink close writes=");
  ASSERT_EQ(writes.size(), 1u);
  const auto flooder = ProbeLinesWith("flooder close accepted=1000 ");
  EXPECT_EQ(flooder.size(), 1u) << ProbeLinesWith("flooder close")[0];
  const std::string lastFlooder = [&] {
    std::string line;
    for (const auto& [level, text] : log.Entries())
      if (text.rfind("statistics: plugin flooder.so", 0) == 0) line = text;
    return line;
  }();
  EXPECT_NE(lastFlooder.find(" 1000 events posted"), std::string::npos) << lastFlooder;
  EXPECT_TRUE(Logged(log, R"(^statistics: bus: \d+ events queued \(high-water mark \d+\))"));
}

}  // namespace
