// metrics.so in the real core (the harness, in this process): its
// configuration in the core's conf.d/, the port it took from its log line,
// pages fetched over HTTP and read by prometheus_client's parser.
#pragma once

#include <gtest/gtest.h>
#include <qvserver/qvharness.h>
#include <qvserver/qvrecording.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/recording/peers.h"

namespace qvmet {

using namespace std::chrono_literals;

struct Response {
  int status = 0;                             // 0: no answer
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
};
// One request on a connection of its own, "Connection: close".
Response Fetch(int port, const std::string& method, const std::string& target);

struct Sample {
  std::string name, type;
  std::map<std::string, std::string> labels;
  double value = 0;
};
using Labels = std::map<std::string, std::string>;

// The page as prometheus_client reads it; fails the test when it does not
// parse, a family has no type or a series repeats.
std::vector<Sample> ParsePage(const std::string& page);
// The one sample of `name` with exactly `labels`.
std::optional<double> Value(const std::vector<Sample>& samples, const std::string& name,
                            const Labels& labels = {});

std::string MetricsModule();

class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest();
  ~MetricsTest() override;

  std::string Conf(const std::string& name) const;
  // Writes conf.d/metrics.conf (and archive.conf when not empty) and
  // starts the core with metrics.so and `modules`; the probe receives
  // events of type PROBE_TYPE and the camera and archive events.
  void Start(const std::string& metricsConf, const std::string& archiveConf = "",
             const std::vector<std::string>& modules = {});
  void Stop();
  // The port of the "serving http://..." line; 0 when there is none.
  int Port() const;
  bool LogHas(const std::string& needle) const;
  std::string Log() const;

  static constexpr uint32_t PROBE_ID = 0x004D5450;  // "PTM"
  static constexpr uint32_t PROBE_TYPE = 0x00000555;

  qvh_harness* h_ = nullptr;
  int probe_ = -1;
  bool started_ = false;
};

}  // namespace qvmet
