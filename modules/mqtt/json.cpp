/*
 * Builds JSON text by appending to one string. Each value goes through Key, which places the comma
 * and, unless the key is empty, the key itself; texts go through AppendJsonString, which escapes
 * them and replaces bad UTF-8. Nesting is not tracked, so the caller must close what it opens, in
 * the right order.
 */
#include "modules/mqtt/json.h"

#include <cstdio>

namespace mqtt {
namespace {

// Length of the UTF-8 sequence at `p` (1 to 4), or 0 when it is not one.
size_t Utf8Length(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  // The lead byte gives the length: 0xC3 starts two bytes, while a stray continuation byte such as
  // 0x80 matches no pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > left) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // C3 A9 decodes to 0xE9 and passes; C0 80 decodes to 0, below the least value 0x80 for two
  // bytes, and is refused.
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view text) {
  out->push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out->append(escaped);
    } else if (c >= 0x80) {
      size_t n = Utf8Length(p, left);
      if (n == 0) {
        out->append("\\ufffd");
        // Only the bad byte is skipped, so C3 41 becomes U+FFFD followed by "A".
        n = 1;
      } else {
        out->append(reinterpret_cast<const char*>(p), n);
      }
      p += n;
      left -= n;
      continue;
    } else {
      out->push_back(static_cast<char>(c));
    }
    ++p;
    --left;
  }
  out->push_back('"');
}

void Json::Key(std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  if (!key.empty()) {
    AppendJsonString(&out, key);
    out.push_back(':');
  }
}

Json& Json::Begin() {
  if (!out.empty()) Key("");
  out.push_back('{');
  first = true;
  return *this;
}

Json& Json::End() {
  out.push_back('}');
  // The closed object is now an element of whatever encloses it, so the next Key there must write
  // a comma. That is why one flag is enough for any depth.
  first = false;
  return *this;
}

Json& Json::BeginArray(std::string_view key) {
  Key(key);
  out.push_back('[');
  first = true;
  return *this;
}

Json& Json::EndArray() {
  out.push_back(']');
  first = false;
  return *this;
}

Json& Json::Object(std::string_view key) {
  Key(key);
  out.push_back('{');
  first = true;
  return *this;
}

Json& Json::Text(std::string_view key, std::string_view value) {
  Key(key);
  AppendJsonString(&out, value);
  return *this;
}

Json& Json::Int(std::string_view key, int64_t value) {
  Key(key);
  out += std::to_string(value);
  return *this;
}

Json& Json::Uint(std::string_view key, uint64_t value) {
  Key(key);
  out += std::to_string(value);
  return *this;
}

Json& Json::Bool(std::string_view key, bool value) {
  Key(key);
  out += value ? "true" : "false";
  return *this;
}

}  // namespace mqtt
