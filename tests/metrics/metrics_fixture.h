// metrics.so in the real core (the harness, in this process): its
// configuration in the core's conf.d/ and the port it took from its log line.
#pragma once

#include <gtest/gtest.h>
#include <qvserver/qvharness.h>
#include <qvserver/qvrecording.h>

#include <string>
#include <vector>

#include "tests/metrics/page_client.h"
#include "tests/recording/peers.h"

namespace qvmet {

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

  qvh_harness* h = nullptr;
  int probe = -1;
  bool started = false;
};

}  // namespace qvmet
