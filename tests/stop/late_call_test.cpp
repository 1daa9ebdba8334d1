// A call that outlives the unload grace time, in-process: the module keeps
// its library and the frame it retained, the Stop report names it, and when
// the call comes back after the Core is destroyed it reads that frame and
// touches nothing that was freed (the sanitizer builds check the last part).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "bus/host_callback.h"
#include "bus/payload_memory.h"
#include "core/core.h"
#include "tests/support/test_support.h"

namespace {

using namespace qvtest;

TEST(LateCall, KeepsWhatTheCallMayReadAndComesBackToAClosedCore) {
  const long baseline = LivePayloadCopies();
  ModuleDir dir;
  ScopedChdir workingDir(dir.path());
  ProbeClear();
  dir.AddModule("shape_source", "source.so", "id=0x7100\n");
  // Keeps every frame until the next one, and the last through Close; its
  // Read comes back 3.3 s after Close, past the 3 s grace time.
  dir.AddModule("shape_sink", "sink.so",
                "id=0x7200\nretain_every=1\nrelease_at_close=0\nread_linger_ms=3300\n");
  LogCapture log;
  auto core = std::make_unique<Core>(dir.ExecutablePath());
  core->Start();
  ASSERT_TRUE(WaitForProbe("sink holds a frame"));
  core->Stop();

  EXPECT_TRUE(log.Contains(wxLOG_Warning,
                           "plugin sink.so still running a call at unload, "
                           "library left loaded (entry Read)"));
  const StopReport& report = core->LastStopReport();
  ASSERT_EQ(report.modules.size(), 1u);
  EXPECT_EQ(report.modules[0].fileName, "sink.so");
  EXPECT_EQ(report.modules[0].id, 0x7200u);
  EXPECT_TRUE(report.modules[0].callRunningAtUnload);
  // The call is the sink's Read of the core's start, which serves no stream.
  EXPECT_EQ(report.modules[0].runningEntry, uint32_t(ENTRY_READ));
  EXPECT_EQ(report.modules[0].runningStreamKey, 0u);
  EXPECT_EQ(report.modules[0].retainedPayloads, 1u);
  // The retained frame is kept, not freed: the call may still read it.
  EXPECT_EQ(LivePayloadCopies(), baseline + 1);

  // After Stop the module's threads find the core closed.
  EventRecord late;
  std::memset(&late, 0, sizeof late);
  late.header = {sizeof(EventRecord), 1};
  late.sender = 0x7200;
  late.flags = EVENT_SELECT_1;
  EventReply verdict = {{sizeof(EventReply), 1}, 99};
  host::HostCallback(&late, &verdict);
  EXPECT_EQ(verdict.result, POST_NOT_ADMITTED);

  core.reset();
  // The call comes back to no core at all, reads its frame and cleans up.
  ASSERT_TRUE(WaitForProbe("sink read returns", true, std::chrono::seconds(30)));
}

// The ordinary case for comparison: the same modules with a Read that
// returns with Close leave nothing behind and no report.
TEST(LateCall, NothingIsKeptWhenEveryCallReturns) {
  const long baseline = LivePayloadCopies();
  const long baselineBytes = LivePayloadBytes();
  ModuleDir dir;
  ScopedChdir workingDir(dir.path());
  ProbeClear();
  dir.AddModule("shape_source", "source.so", "id=0x7100\n");
  dir.AddModule("shape_sink", "sink.so",
                "id=0x7200\nretain_every=1\nrelease_at_close=0\nread_linger_ms=1\n");
  Core core(dir.ExecutablePath());
  core.Start();
  ASSERT_TRUE(WaitForProbe("sink holds a frame"));
  core.Stop();
  const StopReport& report = core.LastStopReport();
  // The sink kept its last frame through Close: reported, and freed.
  ASSERT_EQ(report.modules.size(), 1u);
  EXPECT_FALSE(report.modules[0].callRunningAtUnload);
  EXPECT_EQ(report.modules[0].retainedPayloads, 1u);
  EXPECT_EQ(LivePayloadCopies(), baseline);
  // Released frames and the one freed at the stop went with their lengths.
  EXPECT_EQ(LivePayloadBytes(), baselineBytes);
}

}  // namespace
