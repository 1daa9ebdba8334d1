// Faults from outside the core's control: a module that never returns from
// Read, unloadable entries in the plug-in directory, and a process killed
// while it rewrites core.xml.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/core/module_fixture.h"
#include "tests/stress/rel_support.h"
#include "tests/support/core_test_access.h"
#include "tests/support/test_support.h"

using namespace qvtest;
using namespace reltest;

namespace {

std::string Canonical(int throttling) {
  return "<?xml ?>\n<Quor Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"" +
         std::to_string(throttling) + "\" />\n</Quor>\n";
}

// Stop finishes although a module's Read never returns; that library stays
// mapped, so the call can still end later, and every other module is unloaded.
TEST(Faults, ReadThatNeverReturnsDoesNotHoldUpStop) {
  ModuleDir dir;
  const std::string stuck = dir.AddModule("rel_slow_reader", "stuck.so", "forever=1\n");
  const std::string other = dir.AddModule("rel_stress", "other.so", "id=0x3300\n");
  LogCapture log;
  Core core(dir.ExecutablePath());
  core.Start();
  auto inRead = ModuleFunction<int (*)()>(stuck, "rel_slow_in_read");
  auto release = ModuleFunction<void (*)()>(stuck, "rel_slow_release");
  ASSERT_NE(inRead, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return inRead() == 1; }));
  core.Stop();

  EXPECT_TRUE(log.Contains(wxLOG_Warning,
                           "plugin stuck.so still running a call at unload, "
                           "library left loaded (entry Read)"));
  EXPECT_FALSE(IsMapped(other));
  ASSERT_TRUE(IsMapped(stuck));
  release();
  EXPECT_TRUE(WaitUntil([&] { return inRead() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return CoreTestAccess::RegisteredWaiters(core) == 0; }));
}

// Entries that cannot be loaded are skipped with the framework's own message;
// the module beside them runs as usual.
TEST(Faults, UnloadablePluginEntriesAreSkipped) {
  ModuleDir dir;
  dir.AddModule("rel_stress", "good.so", "id=0x3400\n");
  dir.AddModule("rel_unresolved", "unresolved.so");
  WriteFile(dir.plugins() + "/empty.so", "");
  chmod((dir.plugins() + "/empty.so").c_str(), 0755);
  ASSERT_EQ(symlink((dir.path() + "/missing.so").c_str(), (dir.plugins() + "/broken.so").c_str()),
            0);
  ProbeClear();
  LogCapture log;
  Core core(dir.ExecutablePath());
  core.Start();
  EXPECT_EQ(TableNames(core), std::vector<std::string>{"good.so"});
  core.Stop();

  EXPECT_TRUE(ProbeLinesWith("unresolved load").empty());
  bool unresolved = false, empty = false;
  for (auto& [level, text] : log.Entries()) {
    if (level > wxLOG_Error) continue;
    unresolved |= text.find("unresolved.so") != std::string::npos &&
                  text.find("rel_function_nobody_defines") != std::string::npos;
    empty |= text.find("empty.so") != std::string::npos;
  }
  EXPECT_TRUE(unresolved);
  EXPECT_TRUE(empty);
}

// Rewrites core.xml in a child that is stopped at a system call of the
// rewrite and killed there; `stops` is the number of system-call stops it may
// pass first. Returns the number of stops the whole rewrite takes when it is
// not killed (stops < 0), else 0; -1 when the child cannot be traced.
int RewriteKilledAfter(const std::string& dir, bool enabled, int stops) {
  pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(3);
    Core core(wxFileName(dir + "/qvServer"));
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    CoreTestAccess::HousekeepingOf(core).SaveSettings(enabled);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, WUNTRACED);  // the child's own SIGSTOP
  if (ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD) != 0) {
    kill(child, SIGKILL);  // not traced: this machine forbids it
    waitpid(child, &status, 0);
    return -1;
  }
  int passed = 0;
  for (;;) {
    if (stops >= 0 && passed == stops) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return 0;
    }
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    waitpid(child, &status, 0);
    if (WIFEXITED(status) || WIFSIGNALED(status)) return passed;
    ++passed;
  }
}

// A process killed at any system call of the rewrite leaves core.xml whole:
// the old file or the new one, byte for byte, never an empty or partial file.
TEST(Faults, KilledDuringTheRewriteCoreXmlIsOldOrNew) {
  TempDir dir;
  const std::string file = dir / "core.xml";
  WriteFile(file, Canonical(1));
  const int steps = RewriteKilledAfter(dir.path(), false, -1);
  if (steps < 0) GTEST_SKIP() << "system calls cannot be traced on this machine";
  RecordProperty("rewrite_system_call_stops", steps);
  ASSERT_GT(steps, 4);
  ASSERT_EQ(ReadFile(file), Canonical(0));

  const long runs = Scaled("QV_REWRITE_KILL_RUNS", 1000, 200);
  for (long run = 0; run < runs; ++run) {
    const int before = run % 2;
    WriteFile(file, Canonical(before));
    RewriteKilledAfter(dir.path(), before == 0, static_cast<int>(run % (steps + 1)));
    const std::string after = ReadFile(file);
    ASSERT_TRUE(after == Canonical(0) || after == Canonical(1))
        << "run " << run << ", killed after " << run % (steps + 1) << " of " << steps
        << " stops: \"" << after << "\"";
  }
}

}  // namespace
