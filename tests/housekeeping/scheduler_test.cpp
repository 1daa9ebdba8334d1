// The scheduler thread on a core with an open queue and no dispatcher, on a
// scripted machine: what it posts at its start and on each pass.
#include <gtest/gtest.h>
#include <wx/dynlib.h>

#include <future>

#include "tests/housekeeping/housekeeping_test_util.h"

using namespace hktest;

namespace {

std::string Jump(int seconds) {
  return "system time changed by " + std::to_string(seconds) + " seconds";
}

struct StartCase {
  const char* name;
  uint64_t allocated;
  bool allocatorAvailable;
  std::vector<Posted> posted;
};

TEST(Scheduler, StartTellsTheModulesSettingsThenMemoryState) {
  const int32_t t = static_cast<int32_t>(T0);
  const StartCase cases[] = {
      {"memory fine", GiB, true, {SettingsDocument(1), MemoryDocument(0, t)}},
      // The first memory document carries 0 even when the sample in the
      // same pass finds memory low; the announcement follows it.
      {"memory low at once",
       3 * GiB + 1,
       true,
       {SettingsDocument(1), MemoryDocument(0, t), Text(LOW_TEXT), MemoryDocument(1, t)}},
      {"allocator cannot say", 5 * GiB, false, {SettingsDocument(1), MemoryDocument(0, t)}},
  };
  for (const StartCase& c : cases) {
    WorkingDir dir;
    QueueingCore q;
    q.machine->SetAllocated(c.allocated, c.allocatorAvailable);
    // The clock stands still after the first pass, so one sample is all.
    RunPasses(q, 5);
    EXPECT_EQ(q.machine->AllocatorQueries(), 1) << c.name;
    EXPECT_EQ(TakePosted(q.core), c.posted) << c.name;
    EXPECT_EQ(qvtest::ReadFile(dir.File("core.xml")), SettingsFile(1)) << c.name;
  }
}

struct ClockCase {
  const char* name;
  std::vector<time_t> clock;
  std::vector<int> jumps;
};

TEST(Scheduler, ReportsClockJumpsOfMoreThanOneSecond) {
  const ClockCase cases[] = {
      {"standing still", {T0, T0, T0}, {}},
      {"+1 is ordinary", {T0, T0 + 1, T0 + 2}, {}},
      {"-1 is ordinary", {T0, T0 - 1}, {}},
      {"+2", {T0, T0 + 2}, {2}},
      {"-2", {T0, T0 - 2}, {-2}},
      {"set back by an hour", {T0, T0 - 3600}, {-3600}},
      {"each jump once", {T0, T0 + 1, T0 + 4, T0 + 4, T0 + 5, T0 - 10}, {3, -15}},
  };
  for (const ClockCase& c : cases) {
    WorkingDir dir;
    qvtest::WriteFile(dir.File("core.xml"), SettingsFile(0));
    QueueingCore q;
    q.machine->Script(c.clock);
    RunPasses(q, static_cast<int>(c.clock.size()) + 3);
    std::vector<Posted> expected{SettingsDocument(0)};
    for (int seconds : c.jumps) expected.push_back(Text(Jump(seconds)));
    // Throttling is off: no memory document, and the allocator is left alone.
    EXPECT_EQ(TakePosted(q.core), expected) << c.name;
    EXPECT_EQ(q.machine->AllocatorQueries(), 0) << c.name;
  }
}

TEST(Scheduler, StalledPassIsReportedAsAClockJump) {
  WorkingDir dir;
  QueueingCore q;
  q.machine->HoldNextSample();
  ServiceThread scheduler(SchedulerOf(q.core));
  scheduler.Start();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return q.machine->Held(); }));
  // Seven seconds pass while the scheduler is held inside its first pass.
  q.machine->Resume(T0 + 7);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return q.machine->ClockReads() >= 3; }));
  scheduler.Signal();
  scheduler.WaitFor();
  EXPECT_EQ(TakePosted(q.core),
            (std::vector<Posted>{SettingsDocument(1), MemoryDocument(0, static_cast<int32_t>(T0)),
                                 Text(Jump(7))}));
}

TEST(Scheduler, SamplesMemoryOncePerWallClockSecond) {
  WorkingDir dir;
  QueueingCore q;
  q.machine->Script({T0, T0, T0, T0 + 1, T0 + 1, T0 + 1, T0 + 2});
  RunPasses(q, 10);
  EXPECT_EQ(q.machine->AllocatorQueries(), 3);
  TakePosted(q.core);
}

TEST(Scheduler, StopCutsTheWaitShortAndThePassStillRuns) {
  WorkingDir dir;
  QueueingCore q;
  q.machine->SetPassMilliseconds(10 * 60 * 1000);
  ServiceThread scheduler(SchedulerOf(q.core));
  scheduler.Start();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return q.machine->Waits() >= 1; }));
  scheduler.Signal();
  // Ten minutes of waiting would run far past this bound.
  auto joined = std::async(std::launch::async, [&] { scheduler.WaitFor(); });
  EXPECT_EQ(joined.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  joined.wait();
  EXPECT_EQ(q.machine->ClockReads(), 1);
  EXPECT_EQ(q.machine->AllocatorQueries(), 1);
  EXPECT_EQ(TakePosted(q.core), (std::vector<Posted>{SettingsDocument(1),
                                                     MemoryDocument(0, static_cast<int32_t>(T0))}));
}

TEST(Scheduler, StartsReadCallsForModulesThatAskForThem) {
  qvtest::ModuleDir modules;
  WorkingDir dir;
  QueueingCore q;
  qvtest::ProbeClear();
  // Table order: no flag, flag but library already closed, flag.
  const char* names[] = {"plain.so", "gone.so", "reader.so"};
  std::vector<std::unique_ptr<wxDynamicLibrary>> keep;
  for (const char* name : names) {
    auto library =
        std::make_unique<wxDynamicLibrary>(modules.AddModule("hk_reader", name), wxDL_DEFAULT);
    ASSERT_TRUE(library->IsLoaded());
    ModuleRecord record;
    record.read = reinterpret_cast<EntryPoint>(library->GetSymbol("Read"));
    record.info.useReadThreads = std::string(name) != "plain.so";
    record.fileName = name;
    if (std::string(name) == "gone.so") {
      keep.push_back(std::move(library));
    } else {
      record.library = std::move(library);
    }
    CoreTestAccess::Modules(q.core).Append(std::move(record));
  }
  RunPasses(q, 1);
  ModuleTable& table = CoreTestAccess::Modules(q.core);
  // One Read with an empty request, on a call thread.
  EXPECT_TRUE(qvtest::WaitForProbe("reader.so read threaded=1 len=0 data=null key=0 size=" +
                                   std::to_string(sizeof(ReadRequest))));
  EXPECT_TRUE(
      table[2].calls->WaitIdleUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(qvtest::ProbeLinesWith("plain.so").size(), 0u);
  EXPECT_EQ(qvtest::ProbeLinesWith("gone.so").size(), 0u);
  TakePosted(q.core);
}

}  // namespace
