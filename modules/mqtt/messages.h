// What the module publishes: one Message per bus event, notice or report,
// its topic below PREFIX/SERVER/ and its JSON payload (docs: the README's
// MQTT section; the schemas in docs/mqtt-schemas.json). Pure functions:
// they read the event and return the message, and may run on any thread.
#pragma once

#include <qvserver/qvplugin.h>
#include <qvserver/qvrecording.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mqtt {

struct Message {
  std::string topic;
  std::string payload;
  bool retain = false;
  // A state topic: the latest message of each is published again after
  // every connection, so a restarted broker or a dropped message never
  // leaves an old state standing.
  bool state = false;
};

// camera/NAME/state (retained): "camera up" and "camera down".
Message CameraStateMessage(const std::string& base, const QvCameraStateEvent& e);
// camera/NAME/segment: a closed recording segment.
Message SegmentMessage(const std::string& base, const QvSegmentEvent& e);
// status (retained), from the core's status document; nothing for any
// other document.
std::optional<Message> StatusMessage(const std::string& base, std::string_view xml, int64_t now);
// throttling (retained), from the core's memory document; nothing for
// any other document (the settings document has no Time).
std::optional<Message> ThrottlingMessage(const std::string& base, std::string_view xml);
// clock, from the core's "system time changed by N seconds"; nothing for
// any other text.
std::optional<Message> ClockMessage(const std::string& base, std::string_view text, int64_t now);

// The module's own figures, published with the bus statistics.
struct OwnFigures {
  uint64_t published = 0;  // messages the broker acknowledged
  uint64_t queued = 0;     // waiting in the queue now
  uint64_t dropped = 0;    // dropped since the module started
  uint64_t connections = 0;
  uint64_t commands = 0;  // commands posted onto the bus
};
// statistics: the bus and every module, as the core counts them.
Message StatisticsMessage(const std::string& base, const QvBusStatistics& bus,
                          const std::vector<QvModuleStatistics>& modules, const OwnFigures& own,
                          int64_t now);
// dropped: messages the queue let go of since the last report.
Message DroppedMessage(const std::string& base, uint64_t dropped, uint64_t total, int64_t since,
                       int64_t now);
// availability (retained): "online" or "offline", plain text.
Message AvailabilityMessage(const std::string& base, bool online);

}  // namespace mqtt
