#include "tests/mqtt/mqtt_fixture.h"

#include <sys/stat.h>

#include <cstring>

#include "tests/recording/stop_report.h"

namespace qvmqtt {

MqttTest::MqttTest() { brokerPort = FreePort(); }

MqttTest::~MqttTest() {
  if (started) Stop();
  if (h != nullptr) qvh_destroy(h);
  broker.reset();
}

void MqttTest::StartBroker(const std::string& options) {
  mkdir((work / "broker").c_str(), 0755);
  broker = std::make_unique<Broker>(
      work / "broker",
      "listener " + std::to_string(brokerPort) + " 127.0.0.1\nallow_anonymous true\n" + options,
      brokerPort);
  ASSERT_TRUE(broker->Start()) << broker->Log();
}

void MqttTest::Start(const std::string& extra, int port) {
  if (h == nullptr) h = qvh_create();
  ASSERT_NE(h, nullptr);
  const std::string conf = std::string(qvh_directory(h)) + "/conf.d";
  mkdir(conf.c_str(), 0755);
  qvrec::WriteText(conf + "/mqtt.conf",
                   "host = 127.0.0.1\nport = " + std::to_string(port != 0 ? port : brokerPort) +
                       "\nprefix = qvtest\nserver = unit-1\n" + extra);
  if (probe < 0) {
    ASSERT_EQ(qvh_add_module(h, MqttModule().c_str()), 0);
    qvh_probe_config config;
    std::memset(&config, 0, sizeof config);
    config.id = PROBE_ID;
    config.masks[3] = QV_SEGMENT_CLOSED_KEY;
    config.masks[4] = QV_RECORDING_COMMAND_KEY;
    config.accept_write = 1;
    probe = qvh_add_probe(h, &config);
    ASSERT_GE(probe, 0);
  }
  ASSERT_EQ(qvh_start(h), 0);
  started = true;
}

void MqttTest::Stop() {
  if (!started) return;
  started = false;
  const qvh_report* report = qvh_stop(h);
  ASSERT_NE(report, nullptr);
  qvrec::ExpectNothingLeftBehind(*report);
}

void MqttTest::PostCameraState(const std::string& camera, uint32_t state) {
  QvCameraStateEvent e;
  std::memset(&e, 0, sizeof e);
  e.magic = QV_CAMERA_STATE_MAGIC;
  e.version = QV_RECORDING_VERSION;
  e.size = sizeof e;
  e.state = state;
  e.session = 3;
  e.time = 1700000000;
  std::snprintf(e.camera, sizeof e.camera, "%s", camera.c_str());
  std::snprintf(e.url, sizeof e.url, "rtsp://admin:***@192.0.2.7/live");
  std::snprintf(e.reason, sizeof e.reason, "%s",
                state == QV_CAMERA_UP ? "H.264 1920x1080 25 fps" : "connection refused");
  EXPECT_EQ(qvh_post_event(h, QV_CAMERA_MODULE_ID, QV_RECORDING_SELECT, QV_CAMERA_STATE_TYPE, &e,
                           sizeof e),
            POST_ACCEPTED);
}

void MqttTest::PostSegment(const std::string& camera, uint32_t frames) {
  const std::string path = "/var/lib/qvserver/recordings/" + camera + "/x.mp4";
  std::vector<unsigned char> payload(sizeof(QvSegmentEvent) + path.size() + 1);
  QvSegmentEvent e;
  std::memset(&e, 0, sizeof e);
  e.magic = QV_SEGMENT_MAGIC;
  e.version = QV_RECORDING_VERSION;
  e.size = sizeof e;
  e.startTime = 1700000000;
  e.startTimeUs = 1700000000000000;
  e.bytes = 123456;
  e.durationMs = 60000;
  e.frames = frames;
  e.session = 3;
  e.pathLength = static_cast<uint32_t>(path.size());
  std::snprintf(e.camera, sizeof e.camera, "%s", camera.c_str());
  std::memcpy(payload.data(), &e, sizeof e);
  std::memcpy(payload.data() + sizeof e, path.c_str(), path.size() + 1);
  EXPECT_EQ(qvh_post_event(h, QV_ARCHIVE_MODULE_ID, QV_RECORDING_SELECT, QV_SEGMENT_CLOSED_TYPE,
                           payload.data(), static_cast<uint32_t>(payload.size())),
            POST_ACCEPTED);
}

void MqttTest::PostCore(uint32_t flags, uint32_t type, const std::string& payload) {
  EXPECT_EQ(qvh_post_event(h, CORE_ID, flags, type, payload.data(),
                           static_cast<uint32_t>(payload.size())),
            POST_ACCEPTED);
}

std::vector<QvRecordingCommand> MqttTest::Commands() {
  std::vector<QvRecordingCommand> commands;
  for (size_t i = 0, n = qvh_received_count(h, probe); i < n; ++i) {
    qvh_received r;
    if (!qvh_received_at(h, probe, i, &r) || r.type != QV_RECORDING_COMMAND_TYPE) continue;
    EXPECT_EQ(r.sender, QV_MQTT_MODULE_ID);
    EXPECT_EQ(r.flags, QV_COMMAND_SELECT);
    const QvRecordingCommand* c = qv_recording_command_check(r.data, r.length);
    if (c == nullptr) {
      ADD_FAILURE() << "a command that does not check";
      continue;
    }
    commands.push_back(*c);
  }
  return commands;
}

size_t MqttTest::SegmentsDelivered() {
  size_t n = 0;
  for (size_t i = 0, count = qvh_received_count(h, probe); i < count; ++i) {
    qvh_received r;
    if (qvh_received_at(h, probe, i, &r) && r.type == QV_SEGMENT_CLOSED_TYPE) ++n;
  }
  return n;
}

std::string MqttTest::Log() {
  std::string text;
  for (size_t i = 0, n = qvh_log_count(h); i < n; ++i)
    text += std::string(qvh_log_line(h, i)) + "\n";
  return text;
}

bool MqttTest::WaitForLog(const std::string& needle, std::chrono::milliseconds bound) {
  return qvrec::WaitFor([&] { return Log().find(needle) != std::string::npos; }, bound);
}

}  // namespace qvmqtt
