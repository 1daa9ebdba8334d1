// The Prometheus text exposition format, version 0.0.4: each family once
// with its "# HELP" and "# TYPE" lines, then its samples, one a line.
//
// Label values and help texts can come from outside (camera names, module
// file names), so they are escaped as the format says: in a label value
// backslash, double quote and line feed; in help text backslash and line
// feed. Bytes that are not UTF-8 are replaced by U+FFFD first, so that the
// page is always UTF-8 and a name cannot split a character.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace metrics {

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points past U+10FFFF included)
// replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// For use between the double quotes of a label value; `text` must be UTF-8.
std::string EscapeLabelValue(std::string_view text);
// For use after "# HELP name ".
std::string EscapeHelp(std::string_view text);

class Exposition {
 public:
  using Labels = std::initializer_list<std::pair<const char*, std::string_view>>;

  // Starts a family: `name` is a valid metric name, `type` "counter" or
  // "gauge" (a counter's name ends in "_total").
  void Family(const char* name, const char* type, std::string_view help);
  // A sample of the current family. Label names are valid identifiers;
  // values are UTF-8 (ValidUtf8) and escaped here.
  void Sample(Labels labels, uint64_t value);
  void Sample(Labels labels, double value);

  const std::string& text() const { return exposition; }

 private:
  void Begin(Labels labels);

  std::string exposition;
  std::string name;  // of the current family
};

}  // namespace metrics
