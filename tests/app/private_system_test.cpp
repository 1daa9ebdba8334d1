// A daemon test that cannot set up its private system skips, naming the step
// that failed; with CI=true that skip is a failure, so a run whose daemon
// tests all skipped cannot pass. Shown by running one of this binary's own
// daemon tests as an unprivileged user.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/process_harness.h"

using namespace qvtest;

namespace {

constexpr uid_t NOBODY = 65534;

// The path of a shared library this process has mapped, or "".
std::string MappedLibrary(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find('/');
    if (at != std::string::npos && line.size() >= name.size() &&
        line.compare(line.size() - name.size(), name.size(), name) == 0)
      return line.substr(at);
  }
  return "";
}

// This test program and the probe library it links, copied where nobody can
// run them: the build tree may lie in a directory only root can enter (a
// checkout in a mktemp -d directory).
class ReachableCopy {
 public:
  ReachableCopy() {
    char pattern[] = "/tmp/qvtest-nobody-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    root = pattern;
    namespace fs = std::filesystem;
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const std::string probe = MappedLibrary("/libqvprobe.so");
    fs::copy_file(fs::read_symlink("/proc/self/exe"), root + "/test");
    if (!probe.empty()) fs::copy_file(probe, root + "/libqvprobe.so");
  }
  ~ReachableCopy() {
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }
  const std::string& dir() const { return root; }

 private:
  std::string root;
};

TEST(PrivateSystemTest, ASkipNamesTheFailedStepAndFailsTheRunWithCiTrue) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a test as another user";
  ReachableCopy copy;
  ASSERT_FALSE(copy.dir().empty());
  const std::string self = copy.dir() + "/test";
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
    options.env = {c.ci, "LD_LIBRARY_PATH=" + copy.dir()};
    Process run(options);
    EXPECT_EQ(run.Wait(std::chrono::seconds(60)), c.status) << run.out() << run.err();
    const std::string output = run.out() + run.err();
    EXPECT_NE(output.find(c.verdict), std::string::npos) << output;
    EXPECT_NE(output.find("needs root (effective uid 65534)"), std::string::npos) << output;
  }
}

}  // namespace
