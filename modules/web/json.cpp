/*
 * Builds a JSON text by appending to one string. The flag `first` decides about commas: opening a
 * container or writing a key sets it, writing a value or closing a container clears it, and Comma
 * consults it before each key, value or opening bracket. The caller must pair Begin with End and
 * follow each Key with one value. Keys and strings both go through EscapeJson.
 */
#include "modules/web/json.h"

#include <cmath>
#include <cstdio>

namespace web {

namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Length(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xE2 >> 4 is 14, so three bytes. A stray
  // continuation byte such as 0x82 matches no case and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  if (n == 2 && c < 0xC2) return 0;  // overlong
  if (n == 3) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0)) return 0;  // overlong, surrogate
  }
  if (n == 4) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    // A second byte below 0x90 after 0xF0 is overlong; anything past F4 8F lies above U+10FFFF.
    if ((c == 0xF0 && d < 0x90) || c > 0xF4 || (c == 0xF4 && d >= 0x90)) return 0;
  }
  return n;
}

}  // namespace

std::string EscapeJson(const std::string& v) {
  std::string out = "\"";
  for (size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    const size_t n = Utf8Length(v, i);
    // Only one byte is skipped, so a valid character right after a bad byte survives; a cut-off E2
    // 82 becomes two U+FFFD.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(v, i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '/':
        out += (i > 0 && v[i - 1] == '<') ? "\\/" : "/";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

void Json::Comma() {
  if (!first) out += ',';
  first = false;
}

Json& Json::BeginObject() {
  Comma();
  out += '{';
  first = true;
  return *this;
}
Json& Json::EndObject() {
  out += '}';
  // Needed for an empty container, where no value has cleared the flag: without it [{},1] would
  // lose its comma.
  first = false;
  return *this;
}
Json& Json::BeginArray() {
  Comma();
  out += '[';
  first = true;
  return *this;
}
Json& Json::EndArray() {
  out += ']';
  first = false;
  return *this;
}
Json& Json::Key(const std::string& key) {
  Comma();
  out += EscapeJson(key) + ":";
  first = true;  // the value follows without a comma
  return *this;
}
Json& Json::String(const std::string& value) {
  Comma();
  out += EscapeJson(value);
  return *this;
}
Json& Json::Int(int64_t value) {
  Comma();
  out += std::to_string(value);
  return *this;
}
Json& Json::Uint(uint64_t value) {
  Comma();
  out += std::to_string(value);
  return *this;
}
Json& Json::Double(double value) {
  Comma();
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return *this;
  }
  char text[32];
  // Six significant digits: 1234567 comes out as 1.23457e+06.
  std::snprintf(text, sizeof text, "%.6g", value);
  out += text;
  return *this;
}
Json& Json::Bool(bool value) {
  Comma();
  out += value ? "true" : "false";
  return *this;
}
Json& Json::Null() {
  Comma();
  out += "null";
  return *this;
}

}  // namespace web
