// mqtt.so in the real core (the harness, in this process) against a broker
// of the test's own, with a probe that takes the commands the module posts
// and the segment events the test posts (to see that dispatch goes on).
#pragma once

#include <gtest/gtest.h>
#include <qvserver/qvcommand.h>
#include <qvserver/qvharness.h>
#include <qvserver/qvrecording.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/mqtt/peers.h"

namespace qvmqtt {

class MqttTest : public ::testing::Test {
 protected:
  static constexpr uint32_t PROBE_ID = 0x00515054;  // "TPQ"
  static constexpr const char* BASE = "qvtest/unit-1/";

  MqttTest();
  ~MqttTest() override;

  // A broker with one plain listener on port().
  void StartBroker(const std::string& options = "");
  // conf.d/mqtt.conf: host, port, prefix qvtest, server unit-1, then `extra`.
  void Start(const std::string& extra, int port = 0);
  void Stop();

  void PostCameraState(const std::string& camera, uint32_t state);
  void PostSegment(const std::string& camera, uint32_t frames);
  void PostCore(uint32_t flags, uint32_t type, const std::string& payload);

  // The commands the probe received, checked.
  std::vector<QvRecordingCommand> Commands();
  size_t SegmentsDelivered();
  std::string Log();  // the core's and the module's lines since Start
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds bound = 20s);

  int port() const { return brokerPort; }

  TempDir work;
  int brokerPort = 0;
  std::unique_ptr<Broker> broker;
  qvh_harness* h = nullptr;
  int probe = -1;
  bool started = false;
};

}  // namespace qvmqtt
