// mqtt.so: the bus to an MQTT broker and back. It publishes, as JSON under
// PREFIX/SERVER/, the core's status document, camera up/down and closed
// segments (<qvserver/qvrecording.h>), throttling and clock-jump notices
// and the bus statistics; keeps PREFIX/SERVER/availability retained
// "online" with the broker's last will "offline"; and posts the commands it
// takes from PREFIX/SERVER/command/# onto the bus (<qvserver/qvcommand.h>),
// answering each on PREFIX/SERVER/reply/.
//
// Entry points and their threads: Load, Open, Close and Unload on the
// core's start/stop thread; Write (subscribed events) and IOCTL 2 (the
// status document) on the dispatch thread, where the module only turns the
// event into a message and queues it; the connection thread (link.h) does
// everything that touches the network.
#include <qvserver/qvcommand.h>
#include <qvserver/qvplugin.h>
#include <qvserver/qvrecording.h>

#include <ctime>
#include <memory>
#include <string_view>

#include "modules/common/host.h"
#include "modules/common/sync.h"
#include "modules/mqtt/link.h"
#include "modules/mqtt/log.h"
#include "modules/mqtt/messages.h"
#include "modules/mqtt/mqtt_config.h"
#include "modules/mqtt/outbox.h"

QV_EXPORT const QvModuleDescription QvDescription = {
    QV_HEADER(QvModuleDescription, 1), "mqtt", "1.0.0",
    "events, status and statistics to an MQTT broker; commands from it onto the bus", nullptr};

namespace {

constexpr const char* CONFIG_PATH = "conf.d/mqtt.conf";
constexpr uint32_t TEXT_KEY = QV_DISPATCH_KEY(TYPE_TEXT_MESSAGE);
constexpr uint32_t DOCUMENT_KEY = QV_DISPATCH_KEY(TYPE_XML_DOCUMENT);

// Open makes the outbox and the link and Close ends them, both on the
// start/stop thread; Write and IOCTL run on the dispatch thread only between
// the two, so they read `outbox`, `link` and `base` without a lock.
struct Module {
  qvm::Host host;  // set in Load, read-only afterwards
  std::string base;
  std::unique_ptr<mqtt::Outbox> outbox;
  std::unique_ptr<mqtt::Link> link;
};

Module& TheModule() {
  static Module module;
  return module;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

void Queue(mqtt::Message m) {
  Module& module = TheModule();
  if (!module.outbox) return;
  module.outbox->Push(std::move(m), Now());
  module.link->Wake();
}

}  // namespace

int32_t Load(void* request, void* reply) {
  const auto* params = static_cast<const LoadParams*>(request);
  auto* info = static_cast<ModuleInfo*>(reply);
  mosquitto_lib_init();
  TheModule().host.Attach(params->hostCallback, QV_MQTT_MODULE_ID);
  info->id = QV_MQTT_MODULE_ID;
  info->masks[2] = DOCUMENT_KEY;  // the memory document
  info->masks[3] = QV_CAMERA_STATE_KEY | QV_SEGMENT_CLOSED_KEY;
  info->masks[6] = TEXT_KEY;  // the core's texts
  info->acceptWrite = 1;
  return 0;
}

int32_t Open(void*, void*) {
  mqtt::MqttConfig config;
  std::vector<std::string> notes;
  std::string error;
  if (!mqtt::LoadMqttConfig(CONFIG_PATH, &config, &notes, &error)) {
    mqtt::Log(QV_LOG_ERROR, "%s; nothing is published", error.c_str());
    return 1;
  }
  for (const std::string& note : notes) mqtt::Log(QV_LOG_WARNING, "%s", note.c_str());
  Module& m = TheModule();
  m.base = config.base();
  m.outbox = std::make_unique<mqtt::Outbox>(config.queueMessages, config.queueBytes);
  m.link = std::make_unique<mqtt::Link>(std::move(config), m.outbox.get(), &m.host);
  if (!m.link->Start(&error)) {
    mqtt::Log(QV_LOG_ERROR, "%s; nothing is published", error.c_str());
    m.link.reset();
    m.outbox.reset();
    return 1;
  }
  return 0;
}

int32_t Write(void* request, void*) {
  const auto* req = static_cast<const WriteRequest*>(request);
  const EventBody& e = req->event;
  Module& m = TheModule();
  if (!m.outbox) return 0;
  switch (e.type) {
    case QV_CAMERA_STATE_TYPE:
      if (const QvCameraStateEvent* s = qv_camera_state_check(e.data, e.length))
        Queue(mqtt::CameraStateMessage(m.base, *s));
      break;
    case QV_SEGMENT_CLOSED_TYPE:
      if (const QvSegmentEvent* s = qv_segment_check(e.data, e.length))
        Queue(mqtt::SegmentMessage(m.base, *s));
      break;
    case TYPE_TEXT_MESSAGE:
      if (e.sender == CORE_ID && e.data != nullptr) {
        std::string_view text(static_cast<const char*>(e.data), e.length);
        if (auto clock = mqtt::ClockMessage(m.base, text, Now())) Queue(std::move(*clock));
      }
      break;
    case TYPE_XML_DOCUMENT:
      if (e.sender == CORE_ID && e.data != nullptr) {
        std::string_view xml(static_cast<const char*>(e.data), e.length);
        if (auto throttling = mqtt::ThrottlingMessage(m.base, xml)) Queue(std::move(*throttling));
      }
      break;
    default:
      break;
  }
  return 0;
}

// IOCTL 2 and 3: broadcasts, of which the module reads the status document.
int32_t IOCTL(void* request, void*) {
  const auto* req = static_cast<const IoctlRequest*>(request);
  Module& m = TheModule();
  if (!m.outbox || req->command == IOCTL_START || req->input.data == nullptr) return 0;
  std::string_view xml(static_cast<const char*>(req->input.data), req->input.length);
  if (auto status = mqtt::StatusMessage(m.base, xml, Now())) Queue(std::move(*status));
  return 0;
}

int32_t Close(void*, void*) {
  Module& m = TheModule();
  if (!m.link) return 0;
  m.link->Stop();
  mqtt::Log(QV_LOG_INFO, "%llu messages published over %llu connections, %llu dropped",
            static_cast<unsigned long long>(m.link->published()),
            static_cast<unsigned long long>(m.link->connections()),
            static_cast<unsigned long long>(m.outbox->droppedTotal()));
  m.link.reset();
  m.outbox.reset();
  return 0;
}

int32_t Unload(void*, void*) {
  mosquitto_lib_cleanup();
  return 0;
}
