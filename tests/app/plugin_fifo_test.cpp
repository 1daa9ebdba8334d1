// A FIFO named "*.so" in plugins/ of a daemon, inside this test's private
// system: the listing skips it without opening it, so the daemon reports its
// start and stops on SIGTERM. (Opening the FIFO would block the start for ever,
// with the stop signals still blocked.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/process_harness.h"

using namespace qvtest;

namespace {

TEST(PluginFifoDaemonTest, FifoInPluginsIsSkippedAndTheDaemonStartsAndStops) {
  if (!EnterPrivateSystem()) GTEST_SKIP() << PrivateSystemFailure();
  unlink("/run/duvazizivu.pid");
  Syslog::Clear();
  ServerInstall install;
  const std::string fifo = install.bin() + "/plugins/camera.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

  SpawnOptions options;
  options.executable = install.binary();
  options.argv = {install.binary()};
  options.home = install.home();
  options.cwd = install.root();
  Process parent(options);
  const int status = parent.Wait(std::chrono::seconds(30));
  std::vector<pid_t> daemons = RunningInstances(install.binary());
  if (status != 0) {
    // Release a daemon stuck on the FIFO before failing, so nothing is left behind.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    for (pid_t pid : daemons) KillAndReap(pid);
    FAIL() << "the daemon did not report its start: " << status << " " << parent.err();
  }
  ASSERT_EQ(daemons.size(), 1u);
  const pid_t daemon = daemons.front();
  EXPECT_TRUE(Syslog::WaitFor("Successfully started", daemon));
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(daemon), 0);
  EXPECT_TRUE(Syslog::WaitFor("Done", daemon));
  for (pid_t pid : RunningInstances(install.binary())) KillAndReap(pid);
}

}  // namespace
