// A small JSON writer for the module's payloads: an object at a time, keys
// in the order written, texts escaped for JSON (quotes, backslashes and
// control characters; bytes that are not UTF-8 become U+FFFD, so a payload
// is always valid JSON whatever a module put in a name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mqtt {

class Json {
 public:
  Json& Begin();                           // {
  Json& End();                             // }
  Json& BeginArray(std::string_view key);  // "key":[   (key empty: inside an array)
  Json& EndArray();                        // ]
  Json& Object(std::string_view key);      // "key":{  (key empty: inside an array)
  Json& Text(std::string_view key, std::string_view value);
  Json& Int(std::string_view key, int64_t value);
  Json& Uint(std::string_view key, uint64_t value);
  Json& Bool(std::string_view key, bool value);
  const std::string& str() const { return out; }
  std::string Take() { return std::move(out); }

 private:
  void Key(std::string_view key);
  std::string out;
  bool first = true;
};

// `text` as a JSON string, quotes included.
void AppendJsonString(std::string* out, std::string_view text);

}  // namespace mqtt
