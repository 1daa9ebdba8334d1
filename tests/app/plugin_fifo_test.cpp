// A FIFO named "*.so" in plugins/ of a daemon, inside this test's private
// system: the daemon never opens it in a way that waits for a writer, so it
// reports its start and stops on SIGTERM. Once the FIFO is there before the
// start (the listing skips it), once it takes a library's place after the
// listing, made by the Load of a module listed before it (the loader opens
// the file without blocking and sees what it is). Waiting on the FIFO would
// block the start for ever, with the stop signals still blocked.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/process_harness.h"
#include "tests/support/test_support.h"

using namespace qvtest;

namespace {

// Starts the daemon of `install`, expects its start to be reported and a
// clean stop on SIGTERM. Should the start hang on `fifo`, a writer that opens
// and closes it releases the daemon, so the test fails instead of hanging.
void ExpectStartAndStop(const ServerInstall& install, const std::string& fifo) {
  SpawnOptions options;
  options.executable = install.binary();
  options.argv = {install.binary()};
  options.home = install.home();
  options.cwd = install.root();
  Process parent(options);
  const int status = parent.Wait(std::chrono::seconds(30));
  std::vector<pid_t> daemons = RunningInstances(install.binary());
  if (status != 0) {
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

TEST(PluginFifoDaemonTest, FifoInPluginsIsSkippedAndTheDaemonStartsAndStops) {
  if (!EnterPrivateSystem()) GTEST_SKIP() << PrivateSystemFailure();
  unlink("/run/duvazizivu.pid");
  Syslog::Clear();
  ServerInstall install;
  const std::string fifo = install.bin() + "/plugins/camera.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ExpectStartAndStop(install, fifo);
}

TEST(PluginFifoDaemonTest, LibrarySwappedForAFifoAfterTheListingDoesNotHoldTheStart) {
  if (!EnterPrivateSystem()) GTEST_SKIP() << PrivateSystemFailure();
  unlink("/run/duvazizivu.pid");
  Syslog::Clear();
  ServerInstall install;
  const std::string plugins = install.bin() + "/plugins";
  for (const char* name : {"a.so", "b.so"}) {
    const std::string target = plugins + "/" + name;
    std::filesystem::copy_file(TestModulePath("swaps_sibling"), target);
    chmod(target.c_str(), 0755);
  }
  // The one listed first swaps the other, which the listing has taken for a
  // library by then.
  std::vector<std::string> order;
  DIR* dir = opendir(plugins.c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') order.emplace_back(entry->d_name);
  closedir(dir);
  ASSERT_EQ(order.size(), 2u);
  WriteFile(plugins + "/" + order[0] + ".cfg", "id=1\nsibling=" + order[1] + "\n");
  WriteFile(plugins + "/" + order[1] + ".cfg", "id=2\n");
  ExpectStartAndStop(install, plugins + "/" + order[1]);
  struct stat st;
  ASSERT_EQ(stat((plugins + "/" + order[1]).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the module did not swap the library";
}

}  // namespace
