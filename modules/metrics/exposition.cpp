#include "modules/metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace metrics {

namespace {

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t SequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t n = SequenceLength(text);
    if (n == 0) {
      out += REPLACEMENT;
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::string EscapeLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void Exposition::Family(const char* familyName, const char* type, std::string_view help) {
  name = familyName;
  exposition += "# HELP ";
  exposition += name;
  exposition += ' ';
  exposition += EscapeHelp(help);
  exposition += "\n# TYPE ";
  exposition += name;
  exposition += ' ';
  exposition += type;
  exposition += '\n';
}

void Exposition::Begin(Labels labels) {
  exposition += name;
  if (labels.size() == 0) {
    exposition += ' ';
    return;
  }
  char separator = '{';
  for (const auto& [label, value] : labels) {
    exposition += separator;
    exposition += label;
    exposition += "=\"";
    exposition += EscapeLabelValue(value);
    exposition += '"';
    separator = ',';
  }
  exposition += "} ";
}

void Exposition::Sample(Labels labels, uint64_t value) {
  Begin(labels);
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  exposition.append(digits, end);
  exposition += '\n';
}

void Exposition::Sample(Labels labels, double value) {
  Begin(labels);
  if (std::isnan(value)) {
    exposition += "NaN";
  } else if (std::isinf(value)) {
    exposition += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest text that reads back as the same double.
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    exposition.append(digits, end);
  }
  exposition += '\n';
}

}  // namespace metrics
