// What the daemon tells its operator about the modules: statistics on
// SIGUSR1, a call that holds the bus up, a backlog in the queue, and the
// module whose code crashed the process. On the real binary, inside this
// test's private system.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "tests/app/daemon_fixture.h"

using namespace qvtest;

namespace {

class DaemonWatch : public DaemonTest {
 protected:
  void Add(const std::string& module, const std::string& file, const std::string& cfg) {
    const std::string target = install.bin() + "/plugins/" + file;
    std::filesystem::copy_file(TestModulePath(module), target);
    WriteFile(target + ".cfg", cfg);
  }
  // Waits for a log line of `daemon` that matches `pattern`; its text.
  static std::string WaitForMatch(const std::string& pattern, pid_t daemon) {
    const std::regex re(pattern);
    std::string found;
    WaitUntil([&] {
      for (const auto& entry : Syslog::Entries())
        if (entry.pid == daemon && std::regex_search(entry.message, re)) found = entry.message;
      return !found.empty();
    });
    return found;
  }
  void StopCleanly(pid_t daemon) {
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(daemon, std::chrono::seconds(60)), 0);
    EXPECT_TRUE(Syslog::WaitFor("Done", daemon));
  }
};

TEST_F(DaemonWatch, Sigusr1LogsStatisticsThatAddUpToWhatTheModulesCounted) {
  Add("shape_flooder", "flooder.so", "id=0x7300\nthreads=2\nbytes=100\nburst=500\n");
  Add("shape_sink", "sink.so", "id=0x7200\nretain_every=4\n");
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(Syslog::WaitFor("Successfully started", daemon));
  // The flooder posts 1000 events, all of which the sink takes through Write
  // (it has no IOCTL for the status document); ask until all have arrived.
  // The sink can have the last event before the flooder's thread, back from
  // its post, has counted it, and before the dispatcher has taken the events
  // it delivered off the queue's count: ask until one report has all three.
  std::string sink, flooder, bus;
  ASSERT_TRUE(WaitUntil([&] {
    Syslog::Clear();
    kill(daemon, SIGUSR1);
    bus = WaitForMatch(R"(^statistics: bus: )", daemon);
    sink = bus.empty() ? "" : WaitForMatch(R"(^statistics: plugin sink\.so )", daemon);
    flooder = bus.empty() ? "" : WaitForMatch(R"(^statistics: plugin flooder\.so )", daemon);
    return sink.find(": 1000 deliveries") != std::string::npos &&
           flooder.find(" 1000 events posted") != std::string::npos &&
           bus.rfind("statistics: bus: 0 events queued ", 0) == 0;
  })) << Join({sink, "\n", flooder, "\n", bus});
  EXPECT_NE(flooder.find(" 1000 events posted, refused: stream refused 0, not admitted 0"),
            std::string::npos)
      << flooder;
  EXPECT_TRUE(std::regex_search(sink, std::regex(R"(, [01] payloads retained, 0 events posted)")))
      << sink;
  EXPECT_TRUE(std::regex_search(
      bus, std::regex(R"(^statistics: bus: 0 events queued \(high-water mark \d+\))")))
      << bus;
  for (const auto& entry : Syslog::Entries())
    EXPECT_EQ(entry.message.find("did nothing with it"), std::string::npos) << entry.message;
  StopCleanly(daemon);
}

TEST_F(DaemonWatch, ALongWriteAndABacklogAreReported) {
  Add("shape_flooder", "flooder.so", "id=0x7300\nthreads=2\nbytes=64\nburst=8000\n");
  Add("shape_sink", "sink.so", "id=0x7200\nretain_every=0\nfirst_write_ms=3000\n");
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  EXPECT_FALSE(
      WaitForMatch(
          R"(^event queue backlog: \d+ events, \d+ payload bytes queued; plugin sink\.so entry (Write|IOCTL) is being called$)",
          daemon)
          .empty());
  EXPECT_FALSE(
      WaitForMatch(R"(^plugin sink\.so entry (Write|IOCTL) has been running for 2\.\d s$)", daemon)
          .empty());
  EXPECT_FALSE(
      WaitForMatch(R"(^plugin sink\.so entry (Write|IOCTL) returned after 3\.\d s$)", daemon)
          .empty());
  EXPECT_FALSE(WaitForMatch(R"(^event queue drained: \d+ events queued$)", daemon).empty());
  StopCleanly(daemon);
}

TEST_F(DaemonWatch, ACrashInAModuleNamesItAndEndsTheProcessByItsSignal) {
  // The crash comes once the start has been reported.
  Add("shape_flooder", "flooder.so", "id=0x7300\nthreads=1\nbytes=64\nburst=10\ndelay_ms=300\n");
  // A null pointer; with the undefined-behaviour checks on, an address in the
  // same unmapped first page, which they do not intercept before the fault.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const char* address = "16";
#else
  const char* address = "0";
#endif
  Add("shape_sink", "sink.so",
      std::string("id=0x7200\nretain_every=0\ncrash_at=5\ncrash_address=") + address + "\n");
  SpawnOptions options = Options();
  // The sanitizer runtimes keep SIGSEGV for their own report unless told to
  // let the program's handler have it.
  options.env = {"ASAN_OPTIONS=allow_user_segv_handler=1",
                 "TSAN_OPTIONS=allow_user_segv_handler=1"};
  Process parent(options);
  ASSERT_EQ(parent.Wait(), 0) << parent.err();
  auto report = Syslog::WaitFor("fatal signal");
  ASSERT_TRUE(report) << [&] {
    std::string all;
    for (const auto& entry : Syslog::Entries()) all += entry.message + "\n";
    return all;
  }();
  const pid_t daemon = report->pid;
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message,
            "fatal signal " + std::to_string(SIGSEGV) + " in plugin sink.so entry Write");
  EXPECT_EQ(report->ident, "duvazizivu");
  EXPECT_EQ(report->facility, LOG_DAEMON >> 3);
  EXPECT_EQ(report->severity, LOG_ERR);
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

// Faults that leave the handler no stack of its own to run on, and faults of
// eight threads at once: each still gives exactly one report before the
// process ends by the signal.
TEST_F(DaemonWatch, EveryCrashIsReportedOnceEvenWithoutAStackOrWithManyAtOnce) {
  struct Case {
    const char* fault;
    const char* report;
    int runs;
  };
  const std::string inWrite =
      "fatal signal " + std::to_string(SIGSEGV) + " in plugin faults.so entry Write";
  const std::string inTheCore = "fatal signal " + std::to_string(SIGSEGV) + " in the core";
  const Case cases[] = {
      {"recursion", inWrite.c_str(), 2},
      {"zero_sp", inWrite.c_str(), 2},
      {"threads", inTheCore.c_str(), 10},  // the module's own threads are not in an entry point
  };
  SpawnOptions options = Options();
  options.env = {"ASAN_OPTIONS=allow_user_segv_handler=1",
                 "TSAN_OPTIONS=allow_user_segv_handler=1"};
  for (const Case& c : cases) {
    Add("shape_flooder", "flooder.so", "id=0x7300\nthreads=1\nbytes=64\nburst=10\ndelay_ms=300\n");
    Add("fatal_faults", "faults.so", std::string("fault=") + c.fault + "\n");
    for (int run = 0; run < c.runs; ++run) {
      SCOPED_TRACE(std::string(c.fault) + " run " + std::to_string(run));
      Syslog::Clear();
      Process parent(options);
      ASSERT_EQ(parent.Wait(), 0) << parent.err();
      std::vector<pid_t> daemons = RunningInstances(install.binary());
      ASSERT_EQ(daemons.size(), 1u);
      const pid_t daemon = daemons.front();
      int status = 0;
      ASSERT_TRUE(WaitUntil([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }));
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
      // Every line the daemon sent is in the socket once it has been reaped.
      std::vector<std::string> reports;
      for (const auto& entry : Syslog::Entries())
        if (entry.pid == daemon && entry.message.rfind("fatal signal", 0) == 0)
          reports.push_back(entry.message);
      EXPECT_EQ(reports, std::vector<std::string>{c.report});
    }
    std::filesystem::remove(install.bin() + "/plugins/flooder.so");
    std::filesystem::remove(install.bin() + "/plugins/faults.so");
  }
}

}  // namespace
