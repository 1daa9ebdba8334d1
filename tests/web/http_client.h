// A plain HTTP client for the console's tests: one request per connection
// on loopback, with the headers a test sets, read to the end (or, for a
// stream, for as long as the test says).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qvweb {

using namespace std::chrono_literals;

struct Response {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case; repeated ones joined by "\n"
  std::string body;
  // Microseconds since 1970 when each chunk of the body arrived, with the
  // body's length after it (streams).
  std::vector<std::pair<int64_t, size_t>> arrivals;
};

// `headers`: "Name: value" lines without the final CRLF. HTTP/1.1 with
// "Connection: close" (a chunked body is decoded), or HTTP/1.0 when
// `http10` (a stream then comes raw).
Response Request(int port, const std::string& method, const std::string& target,
                 const std::vector<std::string>& headers = {}, const std::string& body = "",
                 bool http10 = false, std::chrono::milliseconds readFor = 20s);

std::string BasicAuth(const std::string& user, const std::string& password);
int64_t NowUs();

}  // namespace qvweb
