// The daemon, on the real binary, inside this test's private system: the
// PID file lands on a private /run, the log lines on a private /dev/log,
// and the daemons are reparented to the test, which reaps them.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <string>

#include "tests/app/daemon_fixture.h"
#include "tests/support/process_harness.h"

using namespace qvtest;

namespace {

const char* const ALREADY_RUNNING = "qvServer is already running.  Stop qvServer first.";

class StopSignalTest : public DaemonTest, public testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, StartsReportsAndStopsCleanly) {
  const int sig = GetParam();
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  auto started = Syslog::WaitFor("Successfully started", daemon);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->ident, "duvazizivu");
  EXPECT_EQ(started->facility, LOG_DAEMON >> 3);
  EXPECT_EQ(started->severity, LOG_INFO);
  EXPECT_EQ(PidFileContents(), std::to_string(daemon));
  // The daemon's working directory is its executable's, as in the foreground.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/cwd"),
            install.bin());

  ASSERT_EQ(kill(daemon, sig), 0);
  EXPECT_EQ(WaitForExit(daemon), 0);
  EXPECT_TRUE(Syslog::WaitFor("Received signal " + std::to_string(sig) + ", Exiting...", daemon));
  EXPECT_TRUE(Syslog::WaitFor("Done", daemon));
  EXPECT_FALSE(FileExists(PID_FILE));
  EXPECT_FALSE(FileExists(install.lockFile()));
  ExpectAllFiledUnderDaemonIdent(daemon);
}

INSTANTIATE_TEST_SUITE_P(EachStopSignal, StopSignalTest, testing::Values(SIGTERM, SIGINT, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// The daemon holds the instance lock for its whole life, long after the
// process that started it has gone.
TEST_F(DaemonTest, SecondStartWhileADaemonRunsEnds255) {
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--debug"}}) {
    SCOPED_TRACE(args.empty() ? "daemon" : "foreground");
    Process second(Options(args));
    EXPECT_EQ(second.Wait(), 255);
    EXPECT_NE(second.err().find(ALREADY_RUNNING), std::string::npos) << second.err();
    EXPECT_EQ(RunningInstances(install.binary()), std::vector<pid_t>{daemon});
  }
  EXPECT_EQ(PidFileContents(), std::to_string(daemon));
}

// A user who may not write the run directory gets no PID file: the parent
// hears 1, and the daemon keeps serving (later reports must not kill it).
TEST_F(DaemonTest, PidFileThatCannotBeCreatedGivesStatus1AndTheDaemonRuns) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  install.GiveHomeTo(nobody->pw_uid);
  SpawnOptions options = Options();
  options.user = nobody->pw_uid;
  Process parent(options);
  EXPECT_EQ(parent.Wait(), 1);
  EXPECT_NE(parent.err().find("Daemon returned 1"), std::string::npos) << parent.err();

  std::vector<pid_t> daemons = RunningInstances(install.binary());
  ASSERT_EQ(daemons.size(), 1u);
  const pid_t daemon = daemons.front();
  auto failure = Syslog::WaitFor("Could not create PID file", daemon);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->severity, LOG_ERR);
  ASSERT_TRUE(Syslog::WaitFor("Successfully started", daemon));
  EXPECT_FALSE(FileExists(PID_FILE));
  ExpectAllFiledUnderDaemonIdent(daemon);  // libdaemon's own line about the file too

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(daemon), 0);
  EXPECT_TRUE(Syslog::WaitFor("Done", daemon));
}

// The daemon holds the instance lock, so a PID file in its way is stale
// whatever process its PID names now: a killed daemon that is not yet
// reaped (a zombie answers kill(pid, 0)), or an unrelated live process that
// reused the PID. It is replaced, and the start reports success.
TEST_F(DaemonTest, StalePidFileIsReplacedWhateverItsPidNames) {
  for (const char* left : {"killed and not reaped", "reused by another process"}) {
    SCOPED_TRACE(left);
    pid_t zombie = -1;
    if (std::string(left) == "killed and not reaped") {
      zombie = StartDaemon();
      ASSERT_GT(zombie, 0);
      ASSERT_EQ(kill(zombie, SIGKILL), 0);
      ASSERT_TRUE(WaitUntil([&] { return RunningInstances(install.binary()).empty(); }));
      // The leader turns zombie first; the instance lock goes only with the
      // daemon's last thread, so wait until the leader is all that is left.
      ASSERT_TRUE(WaitUntil([&] {
        const std::string tasks = "/proc/" + std::to_string(zombie) + "/task";
        return std::distance(std::filesystem::directory_iterator(tasks),
                             std::filesystem::directory_iterator()) <= 1;
      }));
      ASSERT_EQ(kill(zombie, 0), 0) << "the killed daemon must still be a zombie";
      ASSERT_EQ(PidFileContents(), std::to_string(zombie));
    } else {
      WriteFile(PID_FILE, "1\n");
    }
    Syslog::Clear();
    const pid_t daemon = StartDaemon();
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(Syslog::WaitFor("Successfully started", daemon));
    EXPECT_EQ(PidFileContents(), std::to_string(daemon));
    EXPECT_EQ(RunningInstances(install.binary()), std::vector<pid_t>{daemon});
    if (zombie > 0) KillAndReap(zombie);

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(daemon), 0);
    EXPECT_TRUE(Syslog::WaitFor("Done", daemon));
    EXPECT_FALSE(FileExists(PID_FILE));
  }
}

// kill -9 leaves the PID file and the lock file behind; neither blocks the
// next start, even when the lock file names a live, unrelated process.
TEST_F(DaemonTest, StartAfterAKilledDaemonGivesExactlyOneDaemon) {
  const pid_t killed = StartDaemon();
  ASSERT_GT(killed, 0);
  KillAndReap(killed);
  ASSERT_TRUE(FileExists(PID_FILE));
  WriteFile(install.lockFile(), "1\n");

  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  EXPECT_NE(daemon, killed);
  EXPECT_TRUE(Syslog::WaitFor("Successfully started", daemon));
  EXPECT_EQ(PidFileContents(), std::to_string(daemon));
  EXPECT_EQ(RunningInstances(install.binary()), std::vector<pid_t>{daemon});
}

// Signals that are no stop signal leave the daemon serving: each handled one
// is logged as a warning, SIGPIPE not at all; a stop signal afterwards still
// stops it cleanly.
TEST_F(DaemonTest, StraySignalsAreLoggedAndTheDaemonRunsOn) {
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(Syslog::WaitFor("Successfully started", daemon));
  ASSERT_EQ(kill(daemon, SIGPIPE), 0);
  for (int sig : {SIGHUP, SIGUSR2}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    ASSERT_EQ(kill(daemon, sig), 0);
    auto warning = Syslog::WaitFor(
        "Received signal " + std::to_string(sig) + " but did nothing with it.", daemon);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->severity, LOG_WARNING);
    EXPECT_EQ(RunningInstances(install.binary()), std::vector<pid_t>{daemon});
  }
  for (const auto& entry : Syslog::Entries()) {
    EXPECT_EQ(entry.message.find("signal " + std::to_string(SIGPIPE)), std::string::npos)
        << entry.message;
  }
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(daemon), 0);
  EXPECT_TRUE(Syslog::WaitFor("Done", daemon));
  EXPECT_FALSE(FileExists(PID_FILE));
}

// A burst of stop signals ends in one clean stop: the signals that arrive
// during the stop neither run a handler into the closed signal pipe nor end
// the process.
TEST_F(DaemonTest, BurstOfStopSignalsEndsInOneCleanStop) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Syslog::Clear();
    const pid_t daemon = StartDaemon();
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(Syslog::WaitFor("Successfully started", daemon));
    for (int i = 0; i < 200; ++i) kill(daemon, SIGTERM);
    ASSERT_EQ(WaitForExit(daemon), 0);
    EXPECT_TRUE(Syslog::WaitFor("Done", daemon));
    int stops = 0;
    for (const auto& entry : Syslog::Entries()) {
      if (entry.pid == daemon && entry.message == "Received signal 15, Exiting...") ++stops;
    }
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(FileExists(PID_FILE));
  }
}

// A module that writes into a closed pipe or socket gets EPIPE; the daemon
// serves on and stops cleanly.
TEST_F(DaemonTest, ModuleWritingToAClosedPipeDoesNotEndTheDaemon) {
  std::filesystem::copy_file(TestModulePath("broken_pipe"), install.bin() + "/plugins/writer.so");
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(Syslog::WaitFor("Successfully started", daemon));
  ASSERT_TRUE(WaitUntil([&] { return FileExists(install.bin() + "/broken_pipe.done"); }));
  EXPECT_EQ(RunningInstances(install.binary()), std::vector<pid_t>{daemon});
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(daemon), 0);
  EXPECT_TRUE(Syslog::WaitFor("Done", daemon));
}

// A daemon that dies while a module loads closes the return channel: the
// starter reports at once instead of waiting out the 60 s.
TEST_F(DaemonTest, ModuleThatKillsTheDaemonWhileLoadingGives255AtOnce) {
  std::filesystem::copy_file(TestModulePath("dies_loading"), install.bin() + "/plugins/dies.so");
  for (const char* how : {"abort", "exit", "crash"}) {
    SCOPED_TRACE(how);
    SpawnOptions options = Options();
    options.env = {std::string("QV_DIES_LOADING=") + how};
    const auto started = std::chrono::steady_clock::now();
    Process parent(options);
    EXPECT_EQ(parent.Wait(), 255);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_NE(parent.err().find("Timeout waiting for service to signal that it is running."),
              std::string::npos)
        << parent.err();
    EXPECT_TRUE(WaitUntil([&] { return RunningInstances(install.binary()).empty(); }));
  }
}

// A caller that reads the starter's output until its end must not be held
// by the daemon through a descriptor it inherited.
TEST_F(DaemonTest, DaemonKeepsNoInheritedDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SpawnOptions options = Options();
  options.extraFd = fds[1];
  {
    Process parent(options);
    close(fds[1]);
    EXPECT_EQ(parent.Wait(), 0);
  }
  ASSERT_EQ(RunningInstances(install.binary()).size(), 1u);
  pollfd end = {fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&end, 1, 20000), 1) << "the daemon still holds the caller's pipe";
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), 0);
  close(fds[0]);
}

// The foreground has no syslog target: its lines stay on the terminal.
TEST_F(DaemonTest, ForegroundWritesNothingToTheSystemLog) {
  Process server(Options({"--debug"}));
  EXPECT_EQ(server.Wait(), 0);
  Process refused(Options({"--debug", "--bogus"}));
  EXPECT_EQ(refused.Wait(), 255);
  // A daemon's line marks the point by which anything earlier has arrived.
  const pid_t daemon = StartDaemon();
  ASSERT_TRUE(Syslog::WaitFor("Successfully started", daemon));
  for (const auto& entry : Syslog::Entries()) {
    EXPECT_EQ(entry.pid, daemon) << entry.message;
  }
}

}  // namespace
