/*
 * Runs metrics.so in a harness core for a single test and reads back what the core logged. Start
 * writes the configuration before it adds the modules and the probe, then starts the core; Stop
 * ends it and checks the final report. All of this works on one harness handle, which the
 * constructor creates and the destructor destroys, stopping a core that still runs first. The port
 * and the text searches come from the harness's log lines.
 */
#include "tests/metrics/metrics_fixture.h"

#include <sys/stat.h>

#include <cstring>
#include <regex>

#include "tests/recording/stop_report.h"

namespace qvmet {

using qvrec::WriteText;

std::string MetricsModule() { return QVMET_METRICS_MODULE; }

MetricsTest::MetricsTest() { h = qvh_create(); }

MetricsTest::~MetricsTest() {
  if (started) Stop();
  if (h != nullptr) qvh_destroy(h);
}

std::string MetricsTest::Conf(const std::string& name) const {
  return std::string(qvh_directory(h)) + "/conf.d/" + name;
}

void MetricsTest::Start(const std::string& metricsConf, const std::string& archiveConf,
                        const std::vector<std::string>& modules) {
  ASSERT_NE(h, nullptr);
  // The result is not checked, because a test may have made the directory already to place a
  // configuration of its own.
  mkdir((std::string(qvh_directory(h)) + "/conf.d").c_str(), 0755);
  WriteText(Conf("metrics.conf"), metricsConf);
  if (!archiveConf.empty()) WriteText(Conf("archive.conf"), archiveConf);
  ASSERT_EQ(qvh_add_module(h, MetricsModule().c_str()), 0);
  for (const std::string& module : modules) ASSERT_EQ(qvh_add_module(h, module.c_str()), 0);
  qvh_probe_config config;
  std::memset(&config, 0, sizeof config);
  config.id = PROBE_ID;
  config.masks[3] = QV_CAMERA_STATE_KEY | QV_SEGMENT_CLOSED_KEY;  // the real modules' events
  config.masks[7] = PROBE_TYPE;
  config.accept_write = 1;
  probe = qvh_add_probe(h, &config);
  ASSERT_GE(probe, 0);
  ASSERT_EQ(qvh_start(h), 0);
  started = true;
}

void MetricsTest::Stop() {
  if (!started) return;
  // Cleared before the checks, so that the destructor does not stop the core a second time if one
  // of them fails.
  started = false;
  const qvh_report* report = qvh_stop(h);
  ASSERT_NE(report, nullptr);
  qvrec::ExpectNothingLeftBehind(*report);
}

int MetricsTest::Port() const {
  static const std::regex serving(
      R"(plugin metrics\.so: serving http://127\.0\.0\.1:(\d+)/metrics)");
  for (size_t i = 0, n = qvh_log_count(h); i < n; ++i) {
    std::cmatch match;
    if (std::regex_search(qvh_log_line(h, i), match, serving)) return std::stoi(match[1]);
  }
  return 0;
}

bool MetricsTest::LogHas(const std::string& needle) const {
  for (size_t i = 0, n = qvh_log_count(h); i < n; ++i)
    if (std::strstr(qvh_log_line(h, i), needle.c_str()) != nullptr) return true;
  return false;
}

std::string MetricsTest::Log() const {
  std::string text;
  for (size_t i = 0, n = qvh_log_count(h); i < n; ++i)
    text += std::string(qvh_log_line(h, i)) + "\n";
  return text;
}

}  // namespace qvmet
