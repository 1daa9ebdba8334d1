// The process host in the foreground: command line, executable location,
// the single-instance guard and the foreground run, on the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/process_harness.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

const char* const FOREGROUND_OUTPUT =
    "starting the core...\n\npress any key to stop the core\n\n\nstopping the core...\n\n";
const char* const ALREADY_RUNNING = "qvServer is already running.  Stop qvServer first.";

class HostTest : public testing::Test {
 protected:
  SpawnOptions Options(std::vector<std::string> args) const {
    SpawnOptions options;
    options.executable = install.binary();
    options.argv = {install.binary()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.home = install.home();
    return options;
  }
  void TearDown() override {
    for (pid_t pid : RunningInstances(install.binary())) KillAndReap(pid);
  }
  ServerInstall install;
};

TEST_F(HostTest, HelpAndBadCommandLinesPrintUsageAndEnd255) {
  const std::vector<std::vector<std::string>> cases = {{"--help"},  {"-h"},          {"-x"},
                                                       {"--bogus"}, {"-d", "extra"}, {"--debug=1"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    Process server(Options(args));
    EXPECT_EQ(server.Wait(), 255);
    const std::string output = server.out() + server.err();
    EXPECT_NE(output.find("Usage:"), std::string::npos) << output;
    EXPECT_NE(output.find("do not daemonize"), std::string::npos) << output;
    EXPECT_EQ(output.find("starting the core"), std::string::npos) << output;
    EXPECT_TRUE(RunningInstances(install.binary()).empty()) << "a daemon was forked";
  }
}

TEST_F(HostTest, VersionSwitchPrintsTheVersionAndEnds0) {
  Process server(Options({"--version"}));
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.out(), std::string("qvServer ") + QV_VERSION_TEXT + "\n");
  EXPECT_EQ(server.err(), "");
  EXPECT_TRUE(RunningInstances(install.binary()).empty()) << "a daemon was forked";
}

// Without its lock file the guard cannot keep a second instance out, so
// there is no start at all, in either mode.
TEST_F(HostTest, StartWithoutALockFileEnds255) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--debug"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "daemon" : "foreground");
    SpawnOptions options = Options(args);
    options.home = install.root() + "/missing";
    Process server(options);
    EXPECT_EQ(server.Wait(), 255);
    EXPECT_NE(server.err().find("Failed to access lock file."), std::string::npos) << server.err();
    EXPECT_NE(server.err().find("not starting"), std::string::npos) << server.err();
    EXPECT_EQ(server.out(), "");
    EXPECT_TRUE(RunningInstances(install.binary()).empty()) << "an instance runs unguarded";
  }
}

// The lock file is never followed through a symbolic link: a link in its
// place (to a file, or to nothing) refuses the start in either mode, and
// the link and what it names stay as they were.
TEST_F(HostTest, LockFileThatIsASymbolicLinkRefusesTheStart) {
  const std::string target = install.root() + "/target";
  for (const bool dangling : {false, true}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--debug"}, std::vector<std::string>{}}) {
      SCOPED_TRACE(std::string(dangling ? "dangling link, " : "link to a file, ") +
                   (args.empty() ? "daemon" : "foreground"));
      fs::remove(install.lockFile());
      fs::remove(target);
      if (!dangling) WriteFile(target, "kept\n");
      fs::create_symlink(target, install.lockFile());
      Process server(Options(args));
      EXPECT_EQ(server.Wait(), 255);
      EXPECT_NE(server.err().find("Lock file " + install.lockFile() +
                                  " is a symbolic link, not following it."),
                std::string::npos)
          << server.err();
      EXPECT_NE(server.err().find("not starting"), std::string::npos) << server.err();
      EXPECT_TRUE(RunningInstances(install.binary()).empty()) << "an instance runs unguarded";
      EXPECT_TRUE(fs::is_symlink(install.lockFile()));
      if (dangling) {
        EXPECT_FALSE(FileExists(target)) << "the link was followed to create its target";
      } else {
        EXPECT_EQ(ReadFile(target), "kept\n");
      }
    }
  }
}

TEST_F(HostTest, DebugSwitchRunsInForegroundAndEndOfInputStopsAtOnce) {
  for (const char* flag : {"-d", "--debug"}) {
    SCOPED_TRACE(flag);
    Process server(Options({flag}));  // standard input is empty
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(server.out(), FOREGROUND_OUTPUT);
    EXPECT_TRUE(RunningInstances(install.binary()).empty()) << "a daemon was forked";
  }
}

TEST_F(HostTest, KeyPressStopsTheForegroundCore) {
  SpawnOptions options = Options({"--debug"});
  options.stdinPipe = true;
  Process server(options);
  ASSERT_TRUE(server.WaitForStdout("press any key to stop the core\n\n"));
  server.WriteStdin("x\n");  // input stays open: the key alone stops it
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.out(), FOREGROUND_OUTPUT);
}

// The working directory of the running process tells where it placed its
// executable: that is where it looks for plugins/ and keeps core.xml.
TEST_F(HostTest, WorkingDirectoryBecomesTheExecutablesDirectory) {
  const std::string other = install.root() + "/other";
  fs::create_directories(other);
  fs::copy_file(install.binary(), other + "/qvServer");  // later on PATH: must not win
  const std::string empty = install.root() + "/empty";
  fs::create_directories(empty);

  struct Case {
    const char* name;
    std::string argv0, cwd, path, expected;
  };
  const std::vector<Case> cases = {
      {"absolute path", install.binary(), install.home(), other, install.bin()},
      {"bare name found along PATH", "qvServer", install.home(),
       empty + ":" + install.bin() + ":" + other, install.bin()},
      {"relative path with a directory part", "../bin/qvServer", install.home(), other,
       install.bin()},
      {"dot-relative path", "./qvServer", install.bin(), other, install.bin()},
      {"bare name on no PATH directory", "qvServer", install.home(), empty, install.home()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options = Options({"-d"});
    options.argv[0] = c.argv0;
    options.cwd = c.cwd;
    options.path = c.path;
    options.stdinPipe = true;
    Process server(options);
    ASSERT_TRUE(server.WaitForStdout("press any key")) << server.err();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server.pid()) + "/cwd"), c.expected);
    server.CloseStdin();
    EXPECT_EQ(server.Wait(), 0);
  }
}

TEST_F(HostTest, SecondStartWhileOneRunsEnds255BeforeAnythingElse) {
  SpawnOptions first = Options({"-d"});
  first.stdinPipe = true;
  Process running(first);
  ASSERT_TRUE(running.WaitForStdout("press any key"));

  for (const char* mode : {"-d", "daemon"}) {
    SCOPED_TRACE(mode);
    Process second(Options(std::string(mode) == "-d" ? std::vector<std::string>{"-d"}
                                                     : std::vector<std::string>{}));
    EXPECT_EQ(second.Wait(), 255);
    EXPECT_NE(second.err().find(ALREADY_RUNNING), std::string::npos) << second.err();
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(RunningInstances(install.binary()), std::vector<pid_t>{running.pid()});
  }

  running.CloseStdin();
  ASSERT_EQ(running.Wait(), 0);
  EXPECT_FALSE(FileExists(install.lockFile())) << "the lock file outlived its instance";
  Process later(Options({"-d"}));
  EXPECT_EQ(later.Wait(), 0) << later.err();
}

// SIGPIPE is ignored in the foreground too: a module's write into a closed
// pipe must not end the terminal session either.
TEST_F(HostTest, ModuleWritingToAClosedPipeDoesNotEndTheForegroundCore) {
  fs::copy_file(TestModulePath("broken_pipe"), install.bin() + "/plugins/writer.so");
  SpawnOptions options = Options({"--debug"});
  options.stdinPipe = true;
  Process server(options);
  ASSERT_TRUE(server.WaitForStdout("press any key")) << server.err();
  ASSERT_TRUE(WaitUntil([&] { return FileExists(install.bin() + "/broken_pipe.done"); }));
  server.CloseStdin();
  EXPECT_EQ(server.Wait(), 0) << server.err();
  EXPECT_EQ(server.out(), FOREGROUND_OUTPUT);
}

// Liveness is the lock itself: what a killed instance left in the file,
// even the PID of a live process, does not count.
TEST_F(HostTest, LeftoverLockFileDoesNotBlockAStart) {
  WriteFile(install.lockFile(), "1\n");
  Process server(Options({"-d"}));
  EXPECT_EQ(server.Wait(), 0) << server.err();
  EXPECT_EQ(server.out(), FOREGROUND_OUTPUT);
}

// What a person at the terminal does with a foreground core: stop it with a
// signal (Ctrl-C), ask for the statistics, watch its warnings, press one key.
class ForegroundTest : public HostTest {
 protected:
  void Add(const std::string& module, const std::string& file, const std::string& cfg) {
    const std::string target = install.bin() + "/plugins/" + file;
    fs::copy_file(TestModulePath(module), target, fs::copy_options::overwrite_existing);
    WriteFile(target + ".cfg", cfg);
  }
  SpawnOptions Foreground() const {
    SpawnOptions options = Options({"--debug"});
    options.stdinPipe = true;
    options.env = {"QV_PROBE_FILE=" + Journal()};
    return options;
  }
  std::string Journal() const { return install.root() + "/journal"; }
};

// SIGINT (Ctrl-C), SIGTERM and SIGQUIT stop the core as a key press does:
// every module is closed (a recorder finalises its file) and the exit status
// is 0.
TEST_F(ForegroundTest, StopSignalsStopTheCoreAsAKeyPressDoes) {
  Add("shape_sink", "sink.so", "id=0x7200\n");
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    fs::remove(Journal());
    Process server(Foreground());
    ASSERT_TRUE(server.WaitForStdout("press any key")) << server.err();
    ASSERT_EQ(kill(server.pid(), sig), 0);
    EXPECT_EQ(server.Wait(), 0) << "ended by signal " << server.termSignal();
    EXPECT_EQ(server.out(), FOREGROUND_OUTPUT);
    EXPECT_NE(server.err().find("Received signal " + std::to_string(sig) + ", Exiting..."),
              std::string::npos)
        << server.err();
    EXPECT_NE(ReadFile(Journal()).find("sink close"), std::string::npos) << "Close was not called";
  }
}

TEST_F(ForegroundTest, Sigusr1PrintsTheStatisticsAndTheCoreRunsOn) {
  Add("shape_sink", "sink.so", "id=0x7200\n");
  Process server(Foreground());
  ASSERT_TRUE(server.WaitForStdout("press any key")) << server.err();
  auto reports = [&] {
    const std::string& err = server.err();
    size_t count = 0;
    for (size_t at = err.find("statistics: bus: "); at != std::string::npos;
         at = err.find("statistics: bus: ", at + 1))
      ++count;
    return count;
  };
  for (size_t round = 1; round <= 2; ++round) {
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    ASSERT_TRUE(WaitUntil([&] { return reports() == round; })) << server.err();
  }
  EXPECT_NE(server.err().find("statistics: plugin sink.so ID 0x00007200: "), std::string::npos)
      << server.err();
  server.CloseStdin();
  EXPECT_EQ(server.Wait(), 0) << "ended by signal " << server.termSignal();
  EXPECT_EQ(server.out(), FOREGROUND_OUTPUT);
}

// The call watch runs on a thread of its own; its warnings must reach
// standard error while the call is still running, not when the main thread
// next logs.
TEST_F(ForegroundTest, WatchWarningsReachStandardErrorAtOnce) {
  Add("shape_flooder", "flooder.so", "id=0x7300\nthreads=1\nbytes=64\nburst=20\n");
  Add("shape_sink", "sink.so", "id=0x7200\nretain_every=0\nfirst_write_ms=4000\n");
  Process server(Foreground());
  ASSERT_TRUE(server.WaitForStdout("press any key")) << server.err();
  EXPECT_TRUE(server.WaitForStderr("plugin sink.so entry Write has been running for 2."))
      << server.err();
  EXPECT_TRUE(server.WaitForStderr("plugin sink.so entry Write returned after 4.")) << server.err();
  server.CloseStdin();
  EXPECT_EQ(server.Wait(), 0);
}

// On a terminal, one key stops the core: the terminal is read without line
// buffering (and without echo) while the core runs, and its mode is restored
// afterwards, whichever way the core is stopped (and when a module crashes
// the process, below).
TEST_F(ForegroundTest, OneKeyOnATerminalStopsTheCoreAndTheTerminalIsRestored) {
  for (const bool byKey : {true, false}) {
    SCOPED_TRACE(byKey ? "one key" : "SIGINT");
    SpawnOptions options = Foreground();
    options.stdinPipe = false;
    options.stdinTerminal = true;
    Process server(options);
    termios before{};
    ASSERT_EQ(tcgetattr(server.terminal(), &before), 0);
    ASSERT_TRUE(server.WaitForStdout("press any key")) << server.err();
    termios running{};
    ASSERT_EQ(tcgetattr(server.terminal(), &running), 0);
    EXPECT_EQ(running.c_lflag & (ICANON | ECHO), 0u) << "the terminal is still line-buffered";
    if (byKey) {
      server.WriteStdin("x");  // no Enter
    } else {
      ASSERT_EQ(kill(server.pid(), SIGINT), 0);
    }
    EXPECT_EQ(server.Wait(), 0) << server.err();
    EXPECT_EQ(server.out(), FOREGROUND_OUTPUT);
    termios after{};
    ASSERT_EQ(tcgetattr(server.terminal(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
  }
}

// The crash comes a second after the start, once the prompt is out and the
// terminal has been switched.
TEST_F(ForegroundTest, ACrashIsReportedOnStandardErrorAndRestoresTheTerminal) {
  Add("shape_flooder", "flooder.so", "id=0x7300\nthreads=1\nbytes=64\nburst=10\ndelay_ms=1000\n");
  Add("shape_sink", "sink.so", "id=0x7200\nretain_every=0\ncrash_at=5\ncrash_address=16\n");
  SpawnOptions options = Foreground();
  options.stdinPipe = false;
  options.stdinTerminal = true;
  options.env.push_back("ASAN_OPTIONS=allow_user_segv_handler=1");
  options.env.push_back("TSAN_OPTIONS=allow_user_segv_handler=1");
  Process server(options);
  termios before{};
  ASSERT_EQ(tcgetattr(server.terminal(), &before), 0);
  EXPECT_EQ(server.Wait(), -1);
  EXPECT_EQ(server.termSignal(), SIGSEGV);
  ASSERT_NE(server.out().find("press any key"), std::string::npos) << "it crashed too early";
  EXPECT_NE(server.err().find("fatal signal " + std::to_string(SIGSEGV) +
                              " in plugin sink.so entry Write\n"),
            std::string::npos)
      << server.err();
  termios after{};
  ASSERT_EQ(tcgetattr(server.terminal(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

}  // namespace
