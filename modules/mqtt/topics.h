// Topic names. Everything the module publishes lives under PREFIX/SERVER/,
// and two of the levels come from outside the operator's prefix: the server
// name (the host name by default) and camera names (from events any module
// may post). MQTT gives '/' (a level), '+' and '#' (wildcards) and a leading
// '$' (the broker's own topics) meaning, so such text never goes into a topic
// as it is: every character but letters, digits, '.', '_' and '-' becomes
// '_' (a name the camera module accepts passes unchanged), an empty name
// becomes "_", and a name is cut at 64 bytes. Payloads carry the names
// exactly as they were.
#pragma once

#include <string>
#include <string_view>

namespace mqtt {

// One topic level made from outside text, as described above.
std::string TopicLevel(std::string_view text);

// The operator's prefix: one or more levels joined by '/', each non-empty
// and without '+', '#' or a control character, the first not starting with
// '$'. Empty `why` when it is usable.
bool IsValidPrefix(std::string_view prefix, std::string* why);

}  // namespace mqtt
