// The memory ceiling and the comparison of allocated bytes with it.
#include "housekeeping/memory_ceiling.h"

#include <gtest/gtest.h>

#include "tests/housekeeping/housekeeping_test_util.h"

using namespace hktest;

namespace {

// Checks the ceiling derived from installed memory and machine name, first by calling
// MemoryCeiling directly, then through a scheduler thread whose first allocator sample is compared
// with it. Both tests run over tables, and a failure prints the name of its row.
struct CeilingCase {
  const char* name;
  // nullopt stands for a failed query; with either value missing the expected ceiling is 2 GiB,
  // even with 1 GiB installed.
  std::optional<uint64_t> installed;
  std::optional<std::string> machine;
  uint64_t ceiling;
};

TEST(MemoryCeiling, FollowsInstalledMemoryAndMachine) {
  const CeilingCase cases[] = {
      {"1 GiB is its own ceiling", 1 * GiB, "x86_64", 1 * GiB},
      {"exactly 2 GiB", 2 * GiB, "x86_64", 2 * GiB},
      {"2.5 GiB", 2 * GiB + GiB / 2, "x86_64", 2 * GiB},
      {"exactly 3 GiB", 3 * GiB, "x86_64", 2 * GiB},
      {"8 GiB on x86_64", 8 * GiB, "x86_64", 3 * GiB},
      {"8 GiB on a longer name", 8 * GiB, "x86_64x", 2 * GiB},
      {"8 GiB on a shorter name", 8 * GiB, "x86_6", 2 * GiB},
      {"8 GiB on i686", 8 * GiB, "i686", 2 * GiB},
      {"above 4 GiB is not truncated", 4 * GiB + 1, "x86_64", 3 * GiB},
      {"sysinfo failed", std::nullopt, "x86_64", 2 * GiB},
      {"uname failed", 8 * GiB, std::nullopt, 2 * GiB},
      {"uname failed on a small machine", 1 * GiB, std::nullopt, 2 * GiB},
  };
  for (const CeilingCase& c : cases) {
    EXPECT_EQ(MemoryCeiling(c.installed, c.machine), c.ceiling) << c.name;
  }
}

// The scheduler's first sample against the ceiling of a scripted machine.
struct SampleCase {
  const char* name;
  uint64_t installed;
  uint64_t allocated;
  bool low;
};

TEST(MemoryCeiling, SampleAboveTheCeilingIsLow) {
  const SampleCase cases[] = {
      {"equal is not low", 1 * GiB, 1 * GiB, false},
      {"one byte more is low", 1 * GiB, 1 * GiB + 1, true},
      {"below", 8 * GiB, 3 * GiB - 1, false},
      // 5 GiB cut to 32 bits would read as 1 GiB, under the 3 GiB ceiling.
      {"5 GiB allocated is counted whole", 8 * GiB, 5 * GiB, true},
  };
  for (const SampleCase& c : cases) {
    // An empty directory means no core.xml, so throttling is on by default and the allocator gets
    // queried.
    WorkingDir dir;
    QueueingCore q;
    q.machine->SetMachine(c.installed, "x86_64");
    q.machine->SetAllocated(c.allocated);
    // The query is counted before its result is used; joining the thread lets that pass finish
    // before the checks below.
    RunSchedulerUntil(q.core, [&] { return q.machine->AllocatorQueries() >= 1; });
    EXPECT_EQ(CoreTestAccess::Throttling(q.core), c.low) << c.name;
    // The unscripted clock stays at T0, so a low sample is stamped T0; 0 means none was low.
    EXPECT_EQ(CoreTestAccess::LastLowSample(q.core), c.low ? T0 : 0) << c.name;
    TakePosted(q.core);
  }
}

}  // namespace
