// The host services a module reaches through QvGetHostServices: its log
// lines, named by file and filtered by level, rate-limited, kept to one line
// each; and the statistics, the same figures as the SIGUSR1 dump.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/core/module_fixture.h"

namespace qvtest {
namespace {

class HostServicesTest : public testing::Test {
 protected:
  void SetUp() override {
    ProbeClear();
    unsetenv("QV_LOG");
  }
  void TearDown() override { unsetenv("QV_LOG"); }
  // The log lines of plug-in `file`, with their levels.
  std::vector<std::pair<wxLogLevel, std::string>> Lines(const std::string& file) {
    std::vector<std::pair<wxLogLevel, std::string>> out;
    for (auto& [level, text] : log.Entries())
      if (text.rfind("plugin " + file + ": ", 0) == 0) out.emplace_back(level, text);
    return out;
  }
  ModuleDir dir;
  LogCapture log;
};

TEST_F(HostServicesTest, LinesAreNamedLeveledAndKeptToOneLine) {
  dir.AddModule("host_services_user", "svc.so", "id=0x7500\n");
  Core core(dir.ExecutablePath());
  core.Start();
  ASSERT_TRUE(WaitForProbe("services thread logged"));
  core.Stop();
  const auto lines = Lines("svc.so");
  const std::vector<std::pair<wxLogLevel, std::string>> expected = {
      {wxLOG_Message,
       "plugin svc.so: loading, table of " + std::to_string(sizeof(QvHostServices)) + " bytes"},
      {wxLOG_Error, "plugin svc.so: an error 1"},
      {wxLOG_Warning, "plugin svc.so: a warning here"},
      {wxLOG_Message, "plugin svc.so: a message"},
      // Below the default level: no debug line.
      {wxLOG_Message, "plugin svc.so: two\\x0Alines and a \\x1B[2J bell\\x07"},
      {wxLOG_Warning, "plugin svc.so: from a thread of its own"},
  };
  EXPECT_EQ(lines, expected);
}

// QV_LOG sets a module's level by file name, or every module's with "*".
TEST_F(HostServicesTest, TheEnvironmentSetsEachModulesLevel) {
  struct Case {
    const char* levels;
    size_t lines;  // of the six the module logs at Load, Open and from its thread
    bool debug;
  };
  const Case cases[] = {
      {"svc.so:debug", 7, true},     {"*:warning", 3, false},
      {"*:error,svc.so:3", 7, true}, {"svc.so:error,*:debug", 1, false},
      {"other.so:error", 6, false},  {"svc.so:nonsense", 6, false},
  };
  dir.AddModule("host_services_user", "svc.so", "id=0x7500\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    setenv("QV_LOG", c.levels, 1);
    ProbeClear();
    LogCapture capture;
    Core core(dir.ExecutablePath());
    core.Start();
    ASSERT_TRUE(WaitForProbe("services thread logged"));
    core.Stop();
    size_t count = 0;
    bool debug = false;
    for (auto& [level, text] : capture.Entries()) {
      if (text.rfind("plugin svc.so: ", 0) != 0) continue;
      ++count;
      if (level == wxLOG_Debug) debug = true;
    }
    EXPECT_EQ(count, c.lines);
    EXPECT_EQ(debug, c.debug);
  }
}

// A module that logs in a loop gets its burst through, and the rest is
// counted and reported once, not written.
TEST_F(HostServicesTest, AFloodIsCutToTheBurstAndReportedAsSuppressed) {
  dir.AddModule("host_services_user", "svc.so", "id=0x7500\nflood=5000\n");
  Core core(dir.ExecutablePath());
  core.Start();
  ASSERT_TRUE(WaitForProbe("services thread logged"));
  core.Stop();
  size_t flood = 0, reports = 0;
  for (auto& [level, text] : Lines("svc.so")) {
    if (text.find(": flood ") != std::string::npos) ++flood;
    if (text.find("log lines suppressed") != std::string::npos) ++reports;
  }
  // The burst, less the lines logged before the flood, plus what the bucket
  // refilled meanwhile (a few at most, at 20 a second).
  EXPECT_GE(flood, size_t(ModuleLog::BURST) - 6);
  EXPECT_LE(flood, size_t(ModuleLog::BURST) + 20);
  EXPECT_GE(reports, 1u);
  EXPECT_LE(reports, 2u);
}

// The statistics a module reads are the core's, its own posts included.
TEST_F(HostServicesTest, StatisticsAreTheCoresFigures) {
  dir.AddModule("host_services_user", "svc.so", "id=0x7500\npost=3\n");
  dir.AddModule("load_probe", "other.so", "id=0x7501\n");
  Core core(dir.ExecutablePath());
  core.Start();
  ASSERT_TRUE(WaitForProbe("services thread logged"));
  core.Stop();
  EXPECT_EQ(ProbeLinesWith("services stats"),
            std::vector<std::string>{"services stats result=2 modules=2 mine_posted=3 size=" +
                                     std::to_string(sizeof(QvModuleStatistics)) + "/" +
                                     std::to_string(sizeof(QvBusStatistics))});
}

// A module's thread reads the statistics while the core starts (the status
// document names every module) and while SIGUSR1's report reads them too:
// each names the modules, and none may disturb another (wxString caches a
// conversion in the string itself, so two threads converting one name race).
TEST_F(HostServicesTest, StatisticsReadOnSeveralThreadsAtOnce) {
  dir.AddModule("host_services_user", "svc.so", "id=0x7500\nreads=20000\n");
  dir.AddModule("load_probe", "other.so", "id=0x7501\n");
  Core core(dir.ExecutablePath());
  core.Start();
  while (ProbeLinesWith("services thread logged").empty()) core.LogStatistics();
  core.Stop();
}

// After Stop a module's late call finds no core and does nothing.
TEST_F(HostServicesTest, ServicesAfterTheStopDoNothing) {
  const QvHostServices* host = QvGetHostServices();
  ASSERT_NE(host, nullptr);
  host->log(0x1234, QV_LOG_ERROR, "nobody hears this");
  QvBusStatistics bus;
  EXPECT_EQ(host->readStatistics(&bus, nullptr, 0), -1);
  EXPECT_TRUE(log.Entries().empty());
}

}  // namespace
}  // namespace qvtest
