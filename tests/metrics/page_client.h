// A metrics page fetched over HTTP and read by prometheus_client's
// text-format parser (Debian's python3-prometheus-client).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvmet {

using namespace std::chrono_literals;

struct Response {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
// One request on a connection of its own, "Connection: close".
Response Fetch(int port, const std::string& method, const std::string& target);

struct Sample {
  std::string name, type;
  std::map<std::string, std::string> labels;
  double value = 0;
};
using Labels = std::map<std::string, std::string>;

// The page as prometheus_client reads it; fails the test when it does not
// parse, a family has no type or a series repeats.
std::vector<Sample> ParsePage(const std::string& page);
// The one sample of `name` with exactly `labels`.
std::optional<double> Value(const std::vector<Sample>& samples, const std::string& name,
                            const Labels& labels = {});

}  // namespace qvmet
