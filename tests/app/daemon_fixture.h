// The daemon tests' fixture: a private system (a private /run and /dev/log,
// needs root), a private installation of the binary, and starting a daemon.
#pragma once

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process_harness.h"

namespace qvtest {

inline const char* const PID_FILE = "/run/duvazizivu.pid";

class DaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!EnterPrivateSystem()) GTEST_SKIP() << PrivateSystemFailure();
    unlink(PID_FILE);
    Syslog::Clear();
  }
  void TearDown() override {
    for (pid_t pid : RunningInstances(install.binary())) KillAndReap(pid);
  }

  SpawnOptions Options(std::vector<std::string> args = {}) const {
    SpawnOptions options;
    options.executable = install.binary();
    options.argv = {install.binary()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.home = install.home();
    options.cwd = install.root();
    return options;
  }

  // Starts a daemon whose parent reports success; its PID. `quiet`: the
  // parent prints nothing (it may report clearing a stale PID file).
  pid_t StartDaemon(bool quiet = true) {
    Process parent(Options());
    EXPECT_EQ(parent.Wait(), 0) << parent.err();
    if (quiet) {
      EXPECT_EQ(parent.out() + parent.err(), "") << "the parent logs nothing on success";
    }
    std::vector<pid_t> daemons = RunningInstances(install.binary());
    EXPECT_EQ(daemons.size(), 1u);
    return daemons.empty() ? -1 : daemons.front();
  }

  static void ExpectAllFiledUnderDaemonIdent(pid_t daemon) {
    for (const auto& entry : Syslog::Entries()) {
      if (entry.pid != daemon) continue;
      EXPECT_EQ(entry.ident, "duvazizivu") << entry.message;
      EXPECT_EQ(entry.facility, LOG_DAEMON >> 3) << entry.message;
    }
  }

  static std::string PidFileContents() {
    std::string text = ReadFile(PID_FILE);
    return text.substr(0, text.find('\n'));
  }

  ServerInstall install;
};

}  // namespace qvtest
