// The daemon, on the real binary, inside this test's private system: the
// PID file lands on a private /run, the log lines on a private /dev/log,
// and the daemons are reparented to the test, which reaps them.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
// starter reports at once instead of waiting out the 60 s, and says how the
// daemon ended and, for a crash, where (the crash report's line).
TEST_F(DaemonTest, ModuleThatKillsTheDaemonWhileLoadingIsReportedAtOnce) {
  std::filesystem::copy_file(TestModulePath("dies_loading"), install.bin() + "/plugins/dies.so");
  struct Case {
    const char* how;
    std::string report;
  };
  const Case cases[] = {
      {"abort", "Daemon ended before reporting its start: signal 6 (fatal signal 6 in the core)."},
      {"exit", "Daemon ended before reporting its start: exit status 3."},
      {"crash",
       "Daemon ended before reporting its start: signal 11 (fatal signal 11 in plugin dies.so "
       "entry Load)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    SpawnOptions options = Options();
    // A process that exits while a library loads leaves its objects behind:
    // the leak check at exit would only change the exit status.
    options.env = {std::string("QV_DIES_LOADING=") + c.how,
                   "ASAN_OPTIONS=allow_user_segv_handler=1:detect_leaks=0",
                   "TSAN_OPTIONS=allow_user_segv_handler=1"};
    const auto started = std::chrono::steady_clock::now();
    Process parent(options);
    EXPECT_EQ(parent.Wait(), 255);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_NE(parent.err().find(c.report), std::string::npos) << parent.err();
    EXPECT_EQ(parent.err().find("Timeout waiting"), std::string::npos) << parent.err();
    EXPECT_TRUE(WaitUntil([&] { return RunningInstances(install.binary()).empty(); }));
  }
}

// The PID file is the machine's, the instance lock only its user's: a daemon
// started with another HOME finds the PID file of the running one locked and
// leaves it alone. Its start reports 1, and it runs on without a PID file,
// as for any PID file it cannot create.
TEST_F(DaemonTest, PidFileOfARunningDaemonIsLeftToIt) {
  const pid_t first = StartDaemon();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(Syslog::WaitFor("Successfully started", first));
  TempDir otherHome;
  SpawnOptions options = Options();
  options.home = otherHome.path();
  Process parent(options);
  EXPECT_EQ(parent.Wait(), 1) << parent.err();
  EXPECT_NE(parent.err().find("Daemon returned 1"), std::string::npos) << parent.err();
  EXPECT_EQ(PidFileContents(), std::to_string(first));

  pid_t second = -1;
  for (pid_t pid : RunningInstances(install.binary()))
    if (pid != first) second = pid;
  ASSERT_GT(second, 0);
  EXPECT_TRUE(Syslog::WaitFor("Could not create PID file", second));
  // Its report comes before its signal handlers exist.
  ASSERT_TRUE(Syslog::WaitFor("Successfully started", second));
  ASSERT_EQ(kill(second, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(second), 0);
  EXPECT_TRUE(Syslog::WaitFor("Done", second));
  EXPECT_EQ(PidFileContents(), std::to_string(first)) << "the second daemon took the PID file";

  ASSERT_EQ(kill(first, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(first), 0);
  EXPECT_FALSE(FileExists(PID_FILE));
}

// A service manager names the runtime directory it made for the service in
// RUNTIME_DIRECTORY (a list, of which the first counts); the PID file goes
// there. A value that is not an absolute path leaves the default.
TEST_F(DaemonTest, PidFileGoesToTheRuntimeDirectory) {
  for (const char* directory : {"/run/qvserver", "/run/other"})
    ASSERT_TRUE(mkdir(directory, 0755) == 0 || errno == EEXIST) << directory;
  struct Case {
    const char* name;
    std::string value, pidFile;
  };
  const Case cases[] = {
      {"absolute", "/run/qvserver", "/run/qvserver/duvazizivu.pid"},
      {"a list: the first", "/run/qvserver:/run/other", "/run/qvserver/duvazizivu.pid"},
      {"relative: the default", "run/qvserver", PID_FILE},
      {"empty: the default", "", PID_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options = Options();
    options.env = {"RUNTIME_DIRECTORY=" + c.value};
    Process parent(options);
    ASSERT_EQ(parent.Wait(), 0) << parent.err();
    std::vector<pid_t> daemons = RunningInstances(install.binary());
    ASSERT_EQ(daemons.size(), 1u);
    ASSERT_TRUE(Syslog::WaitFor("Successfully started", daemons.front()));
    const std::string text = ReadFile(c.pidFile);
    EXPECT_EQ(text, std::to_string(daemons.front()) + "\n");
    for (const std::string& elsewhere :
         {std::string(PID_FILE), std::string("/run/qvserver/duvazizivu.pid"),
          std::string("/run/other/duvazizivu.pid")}) {
      if (elsewhere != c.pidFile) {
        EXPECT_FALSE(FileExists(elsewhere)) << elsewhere;
      }
    }
    ASSERT_EQ(kill(daemons.front(), SIGTERM), 0);
    EXPECT_EQ(WaitForExit(daemons.front()), 0);
    EXPECT_FALSE(FileExists(c.pidFile));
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
