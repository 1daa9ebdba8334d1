// metrics.so in the real daemon: the page against the figures SIGUSR1 logs
// at the same moment, inside this test's private system (needs root).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "tests/app/daemon_fixture.h"
#include "tests/metrics/page_client.h"

using namespace qvtest;

namespace {

// One SIGUSR1 report: its plugin lines and its bus line.
std::vector<std::string> Report(pid_t daemon) {
  // Without clearing, the bus line of an earlier report would satisfy the wait below and old
  // figures would be returned.
  Syslog::Clear();
  kill(daemon, SIGUSR1);
  // The bus line serves as the end mark of a report, so plugin lines have to be logged before it.
  // A timeout gives an empty list, which the caller treats as not ready.
  if (!Syslog::WaitFor("statistics: bus: ", daemon)) return {};
  std::vector<std::string> lines;
  for (const SyslogEntry& entry : Syslog::Entries())
    if (entry.pid == daemon && entry.message.rfind("statistics: ", 0) == 0)
      lines.push_back(entry.message);
  return lines;
}

class MetricsDaemon : public DaemonTest {
 protected:
  // Puts a module and its optional settings where the daemon looks for plugins; the settings of
  // sink.so become sink.so.cfg beside it. The test calls it before StartDaemon, so that the
  // modules are there when the daemon starts.
  void Add(const std::string& path, const std::string& file, const std::string& cfg) {
    const std::string target = install.bin() + "/plugins/" + file;
    std::filesystem::copy_file(path, target);
    if (!cfg.empty()) WriteFile(target + ".cfg", cfg);
  }
};

TEST_F(MetricsDaemon, PageHoldsWhatSigusr1LogsAtTheSameMoment) {
  // Two threads with a burst of 500 make the 1000 deliveries that the wait below looks for in the
  // line of sink.so.
  Add(TestModulePath("shape_flooder"), "flooder.so",
      "id=0x7300\nthreads=2\nbytes=100\nburst=500\n");
  Add(TestModulePath("shape_sink"), "sink.so", "id=0x7200\nretain_every=4\n");
  Add(QVMET_METRICS_MODULE, "metrics.so", "");
  std::filesystem::create_directories(install.bin() + "/conf.d");
  // Port 0 lets the kernel pick a free port, so the test cannot collide with another server; the
  // number is then read from the log.
  WriteFile(install.bin() + "/conf.d/metrics.conf", "listen = 127.0.0.1:0\n");
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const auto serving = Syslog::WaitFor("plugin metrics.so: serving http://127.0.0.1:", daemon);
  ASSERT_TRUE(serving);
  // The last colon stands before the port and stoi stops at the first character that is no digit,
  // so a line ending in :40123/metrics gives 40123.
  const int port = std::stoi(serving->message.substr(serving->message.rfind(':') + 1));

  // The page between two reports that agree, once the flood has arrived.
  std::vector<std::string> report;
  qvmet::Response page;
  // Each try takes a report, the page and a second report. If the two reports differ, a figure
  // moved meanwhile and the page belongs to neither, so all three are taken again.
  ASSERT_TRUE(WaitUntil([&] {
    report = Report(daemon);
    page = qvmet::Fetch(port, "GET", "/metrics");
    // Two equal reports could also come from the quiet time before the flood, so the full delivery
    // count is required as well.
    const bool done = std::any_of(report.begin(), report.end(), [](const std::string& line) {
      return line.find("plugin sink.so ") != std::string::npos &&
             line.find(": 1000 deliveries") != std::string::npos;
    });
    return done && !report.empty() && Report(daemon) == report;
  }));
  ASSERT_EQ(page.status, 200);
  const std::vector<qvmet::Sample> samples = qvmet::ParsePage(page.body);

  // Groups 1 and 2 are the name and ID, 3 to 8 the single figures and 9 to 13 the refusals. The
  // checks below use these numbers, so a new group in the middle shifts them.
  const std::regex plugin(
      R"(^statistics: plugin (\S+) ID (0x[0-9A-F]{8}): (\d+) deliveries, ([\d.]+) s in calls, )"
      R"(longest ([\d.]+) s, (\d+) over 100 ms, (\d+) payloads retained, (\d+) events posted, )"
      R"(refused: stream refused (\d+), not admitted (\d+), lapsed (\d+), throttled (\d+), )"
      R"(no memory (\d+)$)");
  const std::regex bus(
      R"(^statistics: bus: (\d+) events queued \(high-water mark (\d+)\), (\d+) payload bytes )"
      R"(queued, (\d+) payload copies alive holding (\d+) bytes$)");
  // The order has to follow groups 9 to 13 of the plugin pattern: reasons[3], throttled, is
  // compared with group 12.
  const char* reasons[] = {"stream_refused", "not_admitted", "lapsed", "throttled", "no_memory"};
  size_t modules = 0;
  bool sawBus = false;
  for (const std::string& line : report) {
    SCOPED_TRACE(line);
    std::smatch m;
    if (std::regex_match(line, m, plugin)) {
      ++modules;
      // The ID is taken as the log's text, so the page must write it in the same form, with eight
      // upper-case hexadecimal digits.
      const qvmet::Labels l{{"module", m[1]}, {"id", m[2]}};
      const auto number = [&](int i) { return std::stod(m[i]); };
      EXPECT_EQ(qvmet::Value(samples, "qvserver_module_deliveries_total", l), number(3));
      // The report rounds to milliseconds.
      EXPECT_NEAR(qvmet::Value(samples, "qvserver_module_call_seconds_total", l).value_or(-1),
                  number(4), 0.0005 + 1e-9);
      // A missing sample becomes -1, which cannot come within half a millisecond of a logged
      // figure, because the pattern admits no minus sign.
      EXPECT_NEAR(qvmet::Value(samples, "qvserver_module_longest_call_seconds", l).value_or(-1),
                  number(5), 0.0005 + 1e-9);
      EXPECT_EQ(qvmet::Value(samples, "qvserver_module_calls_over_100ms_total", l), number(6));
      EXPECT_EQ(qvmet::Value(samples, "qvserver_module_retained_payloads", l), number(7));
      EXPECT_EQ(qvmet::Value(samples, "qvserver_module_posted_events_total", l), number(8));
      for (int k = 0; k < 5; ++k) {
        qvmet::Labels r = l;
        r["reason"] = reasons[k];
        EXPECT_EQ(qvmet::Value(samples, "qvserver_module_refused_posts_total", r), number(9 + k));
      }
    } else if (std::regex_match(line, m, bus)) {
      sawBus = true;
      EXPECT_EQ(qvmet::Value(samples, "qvserver_bus_queued_events"), std::stod(m[1]));
      EXPECT_EQ(qvmet::Value(samples, "qvserver_bus_queued_events_high_water"), std::stod(m[2]));
      EXPECT_EQ(qvmet::Value(samples, "qvserver_bus_queued_bytes"), std::stod(m[3]));
      EXPECT_EQ(qvmet::Value(samples, "qvserver_bus_live_payloads"), std::stod(m[4]));
      EXPECT_EQ(qvmet::Value(samples, "qvserver_bus_live_payload_bytes"), std::stod(m[5]));
    } else {
      ADD_FAILURE() << "a statistics line of another form";
    }
  }
  EXPECT_TRUE(sawBus);
  // These are flooder.so, sink.so and metrics.so, which reports on itself too.
  EXPECT_EQ(modules, 3u);
  EXPECT_EQ(qvmet::Value(samples, "qvserver_modules_loaded"), static_cast<double>(modules));

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(daemon, std::chrono::seconds(60)), 0);
}

}  // namespace
