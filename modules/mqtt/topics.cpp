/*
 * Rewrites outside text into a single topic level, whereas the operator's prefix is only judged,
 * not altered.
 */
#include "modules/mqtt/topics.h"

namespace mqtt {

namespace {
constexpr size_t LEVEL_MAX = 64;
}

std::string TopicLevel(std::string_view text) {
  std::string level;
  // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores, and "a/b" and "a_b"
  // give the same level.
  for (char c : text.substr(0, LEVEL_MAX)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    level += ok ? c : '_';
  }
  return level.empty() ? "_" : level;
}

bool IsValidPrefix(std::string_view prefix, std::string* why) {
  if (prefix.empty()) {
    *why = "empty";
    return false;
  }
  if (prefix.size() > 256) {
    *why = "longer than 256 bytes";
    return false;
  }
  if (prefix[0] == '$') {
    *why = "starts with '$' (the broker's own topics)";
    return false;
  }
  size_t start = 0;
  while (true) {
    size_t end = prefix.find('/', start);
    // "a//b" gives an empty second level. For "a/" the last start equals the size, where substr
    // yields an empty level instead of throwing, so a trailing '/' is caught here too.
    std::string_view level =
        prefix.substr(start, end == std::string_view::npos ? prefix.npos : end - start);
    if (level.empty()) {
      *why = "has an empty level ('//', or '/' at either end)";
      return false;
    }
    for (char c : level) {
      if (c == '+' || c == '#') {
        *why = "holds a wildcard ('+' or '#')";
        return false;
      }
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        *why = "holds a control character";
        return false;
      }
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace mqtt
