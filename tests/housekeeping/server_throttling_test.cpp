// Throttling through the real qvServer binary on the real machine: a module
// holds more than the machine's memory ceiling, so the core throttles it.
// The hold is allocated but barely touched, so it costs address space, not
// memory.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "housekeeping/clock_and_memory.h"
#include "housekeeping/memory_ceiling.h"
#include "tests/housekeeping/housekeeping_test_util.h"
#include "tests/support/process_harness.h"

using namespace hktest;

namespace {

class ServerThrottling : public ::testing::Test {
 protected:
  void SetUp() override {
    auto machine = MakeSystemEnvironment();
    uint64_t allocated = 0;
    if (!machine->AllocatedBytes(allocated)) {
      GTEST_SKIP() << "the allocator gives no statistics in this build";
    }
    std::optional<uint64_t> installed;
    uint64_t bytes = 0;
    if (machine->InstalledMemory(bytes)) installed = bytes;
    std::optional<std::string> name;
    std::string text;
    if (machine->MachineName(text)) name = text;
    hog = MemoryCeiling(installed, name) + (256ull << 20);
    std::filesystem::copy_file(qvtest::TestModulePath("hk_hog"), plugins() + "/hk_hog.so");
    qvtest::WriteFile(plugins() + "/hk_hog.so.cfg", "hog=" + std::to_string(hog) + "\n");
  }

  std::string plugins() const { return install.bin() + "/plugins"; }
  std::string journal() const { return install.root() + "/journal"; }
  bool JournalHas(const std::string& line) const {
    return qvtest::ReadFile(journal()).find(line + "\n") != std::string::npos;
  }

  std::unique_ptr<qvtest::Process> Run() {
    qvtest::SpawnOptions options;
    options.executable = install.binary();
    options.argv = {install.binary(), "--debug"};
    options.home = install.home();
    options.stdinPipe = true;
    options.env = {"QV_PROBE_FILE=" + journal()};
    return std::make_unique<qvtest::Process>(options);
  }

  // Marks the test skipped when the machine would not give the module its
  // hold; a skip in a helper does not end the test, so callers check.
  void WaitForHold() {
    ASSERT_TRUE(qvtest::WaitUntil([&] {
      return JournalHas("hk_hog holding " + std::to_string(hog)) ||
             JournalHas("hk_hog hold failed");
    }));
    if (JournalHas("hk_hog hold failed"))
      GTEST_SKIP() << "no address space for " << hog << " bytes";
  }

  qvtest::ServerInstall install;
  uint64_t hog = 0;
};

std::string Written(const std::string& text) { return "hk_hog write " + text; }

TEST_F(ServerThrottling, ModuleAboveTheCeilingIsToldToThrottle) {
  auto server = Run();
  ASSERT_NO_FATAL_FAILURE(WaitForHold());
  if (IsSkipped()) return;
  ASSERT_TRUE(qvtest::WaitUntil([&] { return JournalHas("hk_hog freed"); }))
      << qvtest::ReadFile(journal()) << server->err();
  const std::string log = qvtest::ReadFile(journal());
  const std::string settings = "hk_hog ioctl " + SettingsDocument(1).text;
  const std::string low = Written(LOW_TEXT);
  const std::string refused = "hk_hog posted announce=5 counted=3";
  const std::string throttle =
      "hk_hog write <?xml ?><Quor><Memory ID=\"-2147483648\" Throttling=\"1\"";
  const std::string fine = "hk_hog write <?xml ?><Quor><Memory ID=\"-2147483648\" Throttling=\"0\"";
  // Settings, then the state before the first sample, then the announcement.
  ASSERT_NE(log.find(settings), std::string::npos) << log;
  EXPECT_LT(log.find(settings), log.find(fine)) << log;
  EXPECT_LT(log.find(fine), log.find(low)) << log;
  EXPECT_LT(log.find(low), log.find(refused)) << log;
  EXPECT_LT(log.find(refused), log.find(throttle)) << log;
  server->WriteStdin("\n");
  EXPECT_EQ(server->Wait(), 0);
  // Started without core.xml, the core leaves the canonical file beside itself.
  EXPECT_EQ(qvtest::ReadFile(install.bin() + "/core.xml"), SettingsFile(1));
}

TEST_F(ServerThrottling, DisabledInCoreXmlTheModuleIsLeftAlone) {
  qvtest::WriteFile(install.bin() + "/core.xml", SettingsFile(0));
  auto server = Run();
  ASSERT_NO_FATAL_FAILURE(WaitForHold());
  if (IsSkipped()) return;
  ASSERT_TRUE(
      qvtest::WaitUntil([&] { return JournalHas("hk_hog ioctl " + SettingsDocument(0).text); }));
  // The scheduler samples once per wall-clock second; give it two of them
  // to (wrongly) throttle. The bound only limits how long this takes.
  const time_t until = time(nullptr) + 2;
  ASSERT_TRUE(qvtest::WaitUntil([&] { return time(nullptr) >= until; }));
  server->WriteStdin("\n");
  EXPECT_EQ(server->Wait(), 0);
  const std::string log = qvtest::ReadFile(journal());
  EXPECT_EQ(log.find(LOW_TEXT), std::string::npos) << log;
  EXPECT_EQ(log.find("<Quor><Memory"), std::string::npos) << log;
  EXPECT_EQ(qvtest::ReadFile(install.bin() + "/core.xml"), SettingsFile(0));
}

}  // namespace
