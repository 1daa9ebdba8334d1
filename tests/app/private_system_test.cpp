// A daemon test that cannot set up its private system skips, naming the step
// that failed; with CI=true that skip is a failure, so a run whose daemon
// tests all skipped cannot pass. Shown by running one of this binary's own
// daemon tests as an unprivileged user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/process_harness.h"

using namespace qvtest;

namespace {

constexpr uid_t NOBODY = 65534;

TEST(PrivateSystemTest, ASkipNamesTheFailedStepAndFailsTheRunWithCiTrue) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a test as another user";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  struct Case {
    const char* ci;
    int status;
    const char* verdict;
  };
  const Case cases[] = {{"CI=", 0, "[  SKIPPED ] 1 test"}, {"CI=true", 1, "[  FAILED  ] 1 test"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ci);
    SpawnOptions options;
    options.executable = self;
    options.argv = {self, "--gtest_filter=PluginFifoDaemonTest.FifoInPluginsIsSkipped*"};
    options.home = "/";
    options.cwd = "/";
    options.user = NOBODY;
    options.env = {c.ci};
    Process run(options);
    EXPECT_EQ(run.Wait(std::chrono::seconds(60)), c.status) << run.out() << run.err();
    const std::string output = run.out() + run.err();
    EXPECT_NE(output.find(c.verdict), std::string::npos) << output;
    EXPECT_NE(output.find("needs root (effective uid 65534)"), std::string::npos) << output;
  }
}

}  // namespace
