// Throttling end to end inside one process: a started core with a module
// that allocates past the ceiling through the process's real allocator
// (tcmalloc). Only the machine is small and the clock is the test's, so
// nothing allocates gigabytes and nothing waits a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "tests/housekeeping/housekeeping_test_util.h"

using namespace hktest;

namespace {

constexpr uint64_t MiB = 1ull << 20;

// The real allocator sample on a machine with the given memory, under a
// clock the test moves.
class SmallMachine : public HousekeepingEnvironment {
 public:
  explicit SmallMachine(uint64_t memory) : system(MakeSystemEnvironment()), installed(memory) {}
  void SetNow(time_t time) { now.store(time); }
  int ClockReads() const { return clockReads.load(); }

  time_t Now() override {
    ++clockReads;
    return now.load();
  }
  bool AllocatedBytes(uint64_t& bytes) override { return system->AllocatedBytes(bytes); }
  bool InstalledMemory(uint64_t& bytes) override {
    bytes = installed;
    return true;
  }
  bool MachineName(std::string& name) override { return system->MachineName(name); }
  int PassMilliseconds() override { return 5; }

 private:
  std::unique_ptr<HousekeepingEnvironment> system;
  const uint64_t installed;
  std::atomic<time_t> now{T0};
  std::atomic<int> clockReads{0};
};

class MemoryThrottling : public ::testing::Test {
 protected:
  void SetUp() override {
    uint64_t allocated = 0;
    if (!MakeSystemEnvironment()->AllocatedBytes(allocated)) {
      GTEST_SKIP() << "the allocator gives no statistics in this build";
    }
    // The ceiling is the installed memory; the module's hold goes well past it.
    installed = allocated + 64 * MiB;
    hog = 256 * MiB;
    qvtest::ProbeClear();
  }

  // Journal lines of the module, in order.
  static std::vector<std::string> Journal() { return qvtest::ProbeLinesWith("hk_hog"); }

  // True when want appears in lines in this order (other lines between).
  static bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    auto at = lines.begin();
    for (const std::string& line : want) {
      at = std::find(at, lines.end(), line);
      if (at == lines.end()) return false;
      ++at;
    }
    return true;
  }

  uint64_t installed = 0;
  uint64_t hog = 0;
};

std::string Written(const Posted& p) { return "hk_hog write " + p.text; }
std::string Broadcast(const Posted& p) { return "hk_hog ioctl " + p.text; }

TEST_F(MemoryThrottling, ModuleOverTheCeilingIsThrottledUntilItLetsGo) {
  qvtest::ModuleDir dir;
  dir.AddModule("hk_hog", "hk_hog.so", "hog=" + std::to_string(hog) + "\n");
  ScopedChdir cwd(dir.path());
  Core core(dir.ExecutablePath());
  auto machine = std::make_unique<SmallMachine>(installed);
  SmallMachine* clock = machine.get();
  core.SetHousekeepingEnvironment(std::move(machine));
  core.Start();

  ASSERT_TRUE(qvtest::WaitForProbe("hk_hog holding " + std::to_string(hog)));
  ASSERT_TRUE(qvtest::WaitForProbe("hk_hog freed"));
  const int32_t t = static_cast<int32_t>(T0);
  EXPECT_TRUE(InOrder(
      Journal(),
      {Broadcast(SettingsDocument(1)), Written(MemoryDocument(0, t)), Written(Text(LOW_TEXT)),
       // Throttled: the announcement is refused,
       // and with it the admission.
       "hk_hog posted announce=5 counted=3", Written(MemoryDocument(1, t)), "hk_hog freed"}));

  // The next second's sample finds memory fine again; the release comes
  // 60 seconds after the low sample.
  clock->SetNow(T0 + 1);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !CoreTestAccess::Throttling(core); }));
  clock->SetNow(T0 + 60);
  // The journal already holds the first memory document, so wait for the
  // whole sequence: a stop that came first would refuse the module's posts
  // from the last pass.
  EXPECT_TRUE(qvtest::WaitUntil([&] {
    return InOrder(Journal(),
                   {"hk_hog freed", Written(Text(OK_TEXT)), "hk_hog posted announce=0 counted=0",
                    Written(MemoryDocument(0, t))});
  }));
  core.Stop();
}

TEST_F(MemoryThrottling, DisabledInCoreXmlNothingIsThrottled) {
  qvtest::ModuleDir dir;
  dir.AddModule("hk_hog", "hk_hog.so", "hog=" + std::to_string(hog) + "\n");
  qvtest::WriteFile(dir.path() + "/core.xml", SettingsFile(0));
  ScopedChdir cwd(dir.path());
  Core core(dir.ExecutablePath());
  auto machine = std::make_unique<SmallMachine>(installed);
  SmallMachine* clock = machine.get();
  core.SetHousekeepingEnvironment(std::move(machine));
  core.Start();

  ASSERT_TRUE(qvtest::WaitForProbe("hk_hog holding " + std::to_string(hog)));
  ASSERT_TRUE(qvtest::WaitForProbe(Broadcast(SettingsDocument(0))));
  // A clock jump after the first pass makes the core post a text, and the
  // module posts back.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return clock->ClockReads() >= 1; }));
  clock->SetNow(T0 + 5);
  ASSERT_TRUE(qvtest::WaitForProbe("hk_hog posted announce=0 counted=0"));
  const int reads = clock->ClockReads();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return clock->ClockReads() >= reads + 3; }));
  core.Stop();
  const std::vector<std::string> journal = Journal();
  EXPECT_TRUE(InOrder(journal, {Written(Text("system time changed by 5 seconds")),
                                "hk_hog posted announce=0 counted=0"}));
  for (const std::string& line : journal) {
    // No memory document (the status document has LoadTime and OpenTime).
    EXPECT_EQ(line.find("\" Time=\""), std::string::npos) << line;
    EXPECT_EQ(line.find(LOW_TEXT), std::string::npos) << line;
  }
  EXPECT_FALSE(CoreTestAccess::Throttling(core));
}

}  // namespace
