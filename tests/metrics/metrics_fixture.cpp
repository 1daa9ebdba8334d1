#include "tests/metrics/metrics_fixture.h"

#include <sys/stat.h>

#include <cstring>
#include <regex>

#include "tests/recording/stop_report.h"

namespace qvmet {

using qvrec::WriteText;

std::string MetricsModule() { return QVMET_METRICS_MODULE; }

MetricsTest::MetricsTest() { h_ = qvh_create(); }

MetricsTest::~MetricsTest() {
  if (started_) Stop();
  if (h_ != nullptr) qvh_destroy(h_);
}

std::string MetricsTest::Conf(const std::string& name) const {
  return std::string(qvh_directory(h_)) + "/conf.d/" + name;
}

void MetricsTest::Start(const std::string& metricsConf, const std::string& archiveConf,
                        const std::vector<std::string>& modules) {
  ASSERT_NE(h_, nullptr);
  mkdir((std::string(qvh_directory(h_)) + "/conf.d").c_str(), 0755);
  WriteText(Conf("metrics.conf"), metricsConf);
  if (!archiveConf.empty()) WriteText(Conf("archive.conf"), archiveConf);
  ASSERT_EQ(qvh_add_module(h_, MetricsModule().c_str()), 0);
  for (const std::string& module : modules) ASSERT_EQ(qvh_add_module(h_, module.c_str()), 0);
  qvh_probe_config config;
  std::memset(&config, 0, sizeof config);
  config.id = PROBE_ID;
  config.masks[3] = QV_CAMERA_STATE_KEY | QV_SEGMENT_CLOSED_KEY;  // the real modules' events
  config.masks[7] = PROBE_TYPE;
  config.accept_write = 1;
  probe_ = qvh_add_probe(h_, &config);
  ASSERT_GE(probe_, 0);
  ASSERT_EQ(qvh_start(h_), 0);
  started_ = true;
}

void MetricsTest::Stop() {
  if (!started_) return;
  started_ = false;
  const qvh_report* report = qvh_stop(h_);
  ASSERT_NE(report, nullptr);
  qvrec::ExpectNothingLeftBehind(*report);
}

int MetricsTest::Port() const {
  static const std::regex serving(R"(plugin metrics\.so: serving http://127\.0\.0\.1:(\d+)/metrics)");
  for (size_t i = 0, n = qvh_log_count(h_); i < n; ++i) {
    std::cmatch match;
    if (std::regex_search(qvh_log_line(h_, i), match, serving)) return std::stoi(match[1]);
  }
  return 0;
}

bool MetricsTest::LogHas(const std::string& needle) const {
  for (size_t i = 0, n = qvh_log_count(h_); i < n; ++i)
    if (std::strstr(qvh_log_line(h_, i), needle.c_str()) != nullptr) return true;
  return false;
}

std::string MetricsTest::Log() const {
  std::string text;
  for (size_t i = 0, n = qvh_log_count(h_); i < n; ++i) text += std::string(qvh_log_line(h_, i)) + "\n";
  return text;
}

}  // namespace qvmet
