// The installed package, run the way an operator runs it: the daemon started
// from its installed path, the status document seen in the system log
// through the monitor sample, and a clean stop. Runs only when
// QV_INSTALLED_CORE names the installed binary (tests/sdk/package_check.sh
// sets it after installing the package) and the test may build a private
// system log (root).
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/process_harness.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

const char* const PID_FILE = "/run/duvazizivu.pid";

class InstalledPackage : public testing::Test {
 protected:
  void SetUp() override {
    const char* core = std::getenv("QV_INSTALLED_CORE");
    if (core == nullptr || *core == '\0') GTEST_SKIP() << "QV_INSTALLED_CORE not set";
    if (!EnterPrivateSystem()) GTEST_SKIP() << PrivateSystemFailure();
    binary = core;
    installDir = fs::path(binary).parent_path();
    monitor = installDir / "plugins" / "monitor.so";
    ASSERT_FALSE(fs::exists(monitor)) << "plugins/ is expected to be empty after installing";
    fs::copy_file(installDir / "examples" / "monitor.so", monitor);
    fs::permissions(monitor, fs::perms(0644));
    Syslog::Clear();
  }
  void TearDown() override {
    if (binary.empty()) return;
    for (pid_t pid : RunningInstances(binary)) KillAndReap(pid);
    std::error_code ec;
    fs::remove(monitor, ec);
  }

  std::string binary;
  fs::path installDir, monitor;
  TempDir home;
};

TEST_F(InstalledPackage, DaemonPublishesItsStatusThroughTheMonitorInTheSystemLog) {
  // The monitor prints to the system log when QV_MONITOR_SYSLOG is set.
  SpawnOptions options;
  options.executable = "/usr/bin/env";
  options.argv = {"env", "QV_MONITOR_SYSLOG=1", binary};
  options.home = home.path();
  Process starter(options);
  ASSERT_EQ(starter.Wait(), 0) << starter.err();

  auto started = Syslog::WaitFor("Successfully started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->ident, "duvazizivu");
  const pid_t daemon = started->pid;
  EXPECT_EQ(ReadFile(PID_FILE), std::to_string(daemon) + "\n");

  auto status = Syslog::WaitFor("monitor: ioctl 2 length ", daemon);
  ASSERT_TRUE(status);
  EXPECT_NE(status->message.find("<Plugin Filename=\"qvServer\" Opened=\"1\" OpenCode=\"0\""),
            std::string::npos)
      << status->message;
  EXPECT_NE(status->message.find("<Plugin Filename=\"monitor.so\" Opened=\"1\" OpenCode=\"0\""),
            std::string::npos)
      << status->message;
  EXPECT_EQ(status->ident, "duvazizivu");
  EXPECT_EQ(status->facility, LOG_DAEMON >> 3);

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_TRUE(Syslog::WaitFor("Received signal 15, Exiting...", daemon));
  EXPECT_TRUE(Syslog::WaitFor("Done", daemon));
  EXPECT_EQ(WaitForExit(daemon), 0);
  EXPECT_FALSE(FileExists(PID_FILE));
}

}  // namespace
