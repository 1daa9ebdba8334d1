// A small JSON writer for the API's documents: objects and arrays opened
// and closed in order, strings escaped (control characters, quotes,
// backslashes, bytes that are not UTF-8 replaced by U+FFFD, "</" written
// "<\/" so that a name cannot end a script element).
#pragma once

#include <cstdint>
#include <string>

namespace web {

class Json {
 public:
  Json& BeginObject();
  Json& EndObject();
  Json& BeginArray();
  Json& EndArray();
  Json& Key(const std::string& key);  // inside an object, before its value
  Json& String(const std::string& value);
  Json& Int(int64_t value);
  Json& Uint(uint64_t value);
  Json& Double(double value);
  Json& Bool(bool value);
  Json& Null();
  const std::string& text() const { return out; }

 private:
  void Comma();
  std::string out;
  bool first = true;  // no comma before the next value
};

std::string EscapeJson(const std::string& value);

}  // namespace web
