// Commands from the broker: PREFIX/SERVER/command/... as the module
// understands them, and the answer on PREFIX/SERVER/reply/...
//
//   command/recording/CAMERA   payload "on" or "off" (also true/false, 1/0,
//                              any case): a QvRecordingCommand on the bus
//
// Everything else is answered with an error, never ignored: an unknown
// command, a camera name the camera module would not accept, a payload that
// is neither on nor off, and a retained message (a retained command would
// be carried out again at every connection). The reply names the command
// and says whether the bus took it; whoever acts on it reports the outcome.
#pragma once

#include <qvserver/qvcommand.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "modules/mqtt/messages.h"

namespace mqtt {

struct Command {
  bool valid = false;
  std::string name;                // "recording"; the levels given when unknown
  std::string error;               // why it is not carried out, when !valid
  QvRecordingCommand recording{};  // when valid
};

// `levels`: the topic after "command/". `now`: seconds since 1970.
Command ParseCommand(std::string_view levels, std::string_view payload, bool retained,
                     uint32_t sequence, int64_t now);

// The answer, on reply/ and the command's own levels (each made a topic
// level with TopicLevel). `verdict` is the bus's answer to the post
// (POST_*) for a valid command.
Message ReplyMessage(const std::string& base, std::string_view levels, const Command& command,
                     int32_t verdict, int64_t now);

}  // namespace mqtt
