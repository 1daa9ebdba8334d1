// The signal mask that modules' calls, and the threads they create, run with:
// the one the process started with, in the daemon and in the foreground,
// whatever signals the process host handles. A module that signals its own
// threads (pthread_kill with SIGUSR1 or SIGUSR2) depends on it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/daemon_fixture.h"
#include "tests/support/process_harness.h"

using namespace qvtest;

namespace {

struct MaskCase {
  const char* name;
  std::vector<int> blocked;  // the mask the process starts with
  const char* reported;      // what reports_signal_mask finds blocked
};

const MaskCase MASK_CASES[] = {
    {"nothing blocked at start", {}, "-"},
    {"SIGUSR2 blocked at start", {SIGUSR2}, "USR2"},
};

// Where the module reports: Load and a thread it creates there, Open, IOCTL 1
// on its call thread, IOCTL 2 on the dispatcher, Read on its call thread.
const char* const REPORTS[] = {"load", "load-thread", "open", "ioctl-start", "ioctl", "read"};

// Waits until the journal has every report; they must all name `expected`.
void ExpectEveryReport(const std::string& journal, const std::string& expected) {
  auto lines = [&] {
    std::vector<std::string> found;
    for (const char* where : REPORTS) {
      const std::string prefix = std::string("mask ") + where + " ";
      const std::string text = ReadFile(journal);
      const size_t at = text.find(prefix);
      if (at != std::string::npos) found.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return found;
  };
  ASSERT_TRUE(WaitUntil([&] { return lines().size() == std::size(REPORTS); })) << ReadFile(journal);
  std::vector<std::string> wanted;
  for (const char* where : REPORTS) wanted.push_back(std::string("mask ") + where + " " + expected);
  EXPECT_EQ(lines(), wanted);
}

class SignalMaskTest : public DaemonTest {
 protected:
  void AddModule() {
    std::filesystem::copy_file(TestModulePath("reports_signal_mask"),
                               install.bin() + "/plugins/masks.so");
  }
  std::string Journal() const { return install.root() + "/journal"; }
};

TEST_F(SignalMaskTest, InTheDaemonModulesSeeTheMaskTheProcessStartedWith) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under ThreadSanitizer the core's threads keep the stop signals blocked "
                  "(support/thread.cpp), so the mask is checked in the other builds";
#endif
  AddModule();
  for (const MaskCase& c : MASK_CASES) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Journal());
    SpawnOptions options = Options();
    options.env = {"QV_PROBE_FILE=" + Journal()};
    options.blockedSignals = c.blocked;
    Process parent(options);
    ASSERT_EQ(parent.Wait(), 0) << parent.err();
    std::vector<pid_t> daemons = RunningInstances(install.binary());
    ASSERT_EQ(daemons.size(), 1u);
    ExpectEveryReport(Journal(), c.reported);
    ASSERT_EQ(kill(daemons.front(), SIGTERM), 0);
    EXPECT_EQ(WaitForExit(daemons.front()), 0);
  }
}

// The foreground needs no private system.
TEST(SignalMaskForegroundTest, InTheForegroundModulesSeeTheMaskTheProcessStartedWith) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under ThreadSanitizer the core's threads keep the stop signals blocked "
                  "(support/thread.cpp), so the mask is checked in the other builds";
#endif
  ServerInstall install;
  std::filesystem::copy_file(TestModulePath("reports_signal_mask"),
                             install.bin() + "/plugins/masks.so");
  const std::string journal = install.root() + "/journal";
  for (const MaskCase& c : MASK_CASES) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(journal);
    SpawnOptions options;
    options.executable = install.binary();
    options.argv = {install.binary(), "--debug"};
    options.home = install.home();
    options.stdinPipe = true;
    options.env = {"QV_PROBE_FILE=" + journal};
    options.blockedSignals = c.blocked;
    Process server(options);
    ExpectEveryReport(journal, c.reported);
    server.CloseStdin();
    EXPECT_EQ(server.Wait(), 0) << server.err();
  }
}

}  // namespace
