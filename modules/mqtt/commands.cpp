/*
 * Turns a command topic and its payload into a bus command, and the outcome into a JSON reply.
 * ParseCommand applies its checks in order and returns at the first that fails, with valid still
 * false and the reason in error; the recording struct is filled only when every check has passed.
 * ReplyMessage takes that same Command and reads the verdict only when it is valid.
 */
#include "modules/mqtt/commands.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "modules/common/names.h"
#include "modules/mqtt/json.h"
#include "modules/mqtt/topics.h"

namespace mqtt {
namespace {

constexpr size_t PAYLOAD_MAX = 64;

// Yields at least one part, so parts[0] exists in ParseCommand even when levels is empty. Empty
// levels are kept: "recording/" gives two parts, the second one empty.
std::vector<std::string_view> Split(std::string_view levels) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = levels.find('/', start);
    parts.push_back(levels.substr(start, end == levels.npos ? levels.npos : end - start));
    if (end == levels.npos) return parts;
    start = end + 1;
  }
}

// "on" -> 1, "off" -> 0, anything else -> -1.
int OnOff(std::string_view payload) {
  // strchr also finds the terminating zero of its string, so zero bytes at either end are trimmed
  // along with the blanks.
  while (!payload.empty() && std::strchr(" \t\r\n", payload.front()) != nullptr)
    payload.remove_prefix(1);
  while (!payload.empty() && std::strchr(" \t\r\n", payload.back()) != nullptr)
    payload.remove_suffix(1);
  std::string word(payload);
  std::transform(word.begin(), word.end(), word.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  if (word == "on" || word == "true" || word == "1") return 1;
  if (word == "off" || word == "false" || word == "0") return 0;
  return -1;
}

const char* VerdictName(int32_t verdict) {
  switch (verdict) {
    case POST_ACCEPTED:
      return "accepted";
    case POST_STREAM_REFUSED:
      return "stream refused";
    case POST_NOT_ADMITTED:
      return "not admitted";
    case POST_ADMISSION_LAPSED:
      return "admission lapsed";
    case POST_THROTTLED:
      return "throttled";
    case POST_NO_MEMORY:
      return "no memory";
    default:
      return "unknown";
  }
}

}  // namespace

Command ParseCommand(std::string_view levels, std::string_view payload, bool retained,
                     uint32_t sequence, int64_t now) {
  Command c;
  std::vector<std::string_view> parts = Split(levels);
  c.name = std::string(parts[0]);
  if (parts[0] != "recording") {
    c.error = "unknown command; known: recording/CAMERA with on or off";
    return c;
  }
  if (parts.size() != 2) {
    c.error = "recording takes one camera: command/recording/CAMERA";
    return c;
  }
  if (retained) {
    c.error = "a retained command is not carried out (it would repeat at every connection)";
    return c;
  }
  if (!qvm::IsValidCameraName(parts[1])) {
    c.error = "not a camera name: 1 to 63 letters, digits, '.', '_' or '-', not starting with '.'";
    return c;
  }
  // The limit applies before trimming: "on" followed by 70 spaces is refused, and a long payload
  // is not copied.
  int on = payload.size() <= PAYLOAD_MAX ? OnOff(payload) : -1;
  if (on < 0) {
    c.error = "the payload must be on or off";
    return c;
  }
  QvRecordingCommand& r = c.recording;
  r.magic = QV_RECORDING_COMMAND_MAGIC;
  r.version = QV_COMMAND_VERSION;
  r.size = sizeof(QvRecordingCommand);
  r.action = on ? QV_RECORDING_ON : QV_RECORDING_OFF;
  r.sequence = sequence;
  r.time = now;
  // memcpy adds no terminator. The struct was zeroed by its initializer, so the byte after the
  // name is already 0, which later uses of camera as a C string rely on.
  std::memcpy(r.camera, parts[1].data(), parts[1].size());
  std::strcpy(r.origin, "mqtt");
  c.valid = true;
  return c;
}

Message ReplyMessage(const std::string& base, std::string_view levels, const Command& command,
                     int32_t verdict, int64_t now) {
  // At most REPLY_LEVELS levels of at most 64 bytes each: a long command
  // topic does not make a long reply topic.
  constexpr size_t REPLY_LEVELS = 4;
  std::string topic = base + "reply";
  std::vector<std::string_view> parts = Split(levels);
  for (size_t i = 0; i < parts.size() && i < REPLY_LEVELS; ++i) topic += "/" + TopicLevel(parts[i]);
  Json j;
  // A cut at 256 bytes can split a UTF-8 character; the writer then puts U+FFFD for the leftover
  // bytes, so the reply stays valid JSON.
  j.Begin().Text("command", levels.substr(0, 256));
  if (command.valid) {
    j.Text("camera", command.recording.camera)
        .Text("action", command.recording.action == QV_RECORDING_ON ? "on" : "off")
        .Bool("ok", verdict == POST_ACCEPTED)
        .Uint("sequence", command.recording.sequence);
    if (verdict != POST_ACCEPTED)
      j.Text("error", std::string("the bus refused it: ") + VerdictName(verdict));
  } else {
    j.Bool("ok", false).Text("error", command.error);
  }
  j.Int("time", now).End();
  return Message{topic, j.Take(), false, false};
}

}  // namespace mqtt
