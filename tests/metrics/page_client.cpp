/*
 * Fetches a page from a loopback HTTP server over a raw socket and turns metrics text into samples
 * by running a Python parser as a child process. Fetch returns the response whose body a test can
 * hand to ParsePage, and Value then looks up a sample in the result. ParsePage passes the page and
 * the parser's output through files in a temporary directory, and reports trouble as test failures
 * rather than through its return value.
 */
#include "tests/metrics/page_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/recording/peers.h"

namespace qvmet {

using qvrec::ReadText;
using qvrec::TempDir;
using qvrec::WriteText;

Response Fetch(int port, const std::string& method, const std::string& target) {
  Response response;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return response;
  // Twenty seconds for each blocking call, not for the whole exchange, so a silent server cannot
  // hang the test.
  timeval bound{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a SIGPIPE
    // that would end the test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) raw.append(buffer, n);
    }
  }
  close(fd);
  const size_t end = raw.find("\r\n\r\n");
  // Without a complete head the status stays 0, even if some bytes arrived.
  if (end == std::string::npos || raw.rfind("HTTP/1.1 ", 0) != 0) return response;
  // The prefix "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 200 OK" is read from "200" and atoi
  // stops at the space.
  response.status = std::atoi(raw.c_str() + 9);
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    response.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  response.body = raw.substr(end + 4);
  return response;
}

namespace {

std::string Unhex(const std::string& hex) {
  std::string out;
  // Two digits make one byte: "6162" becomes "ab".
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    // On the last part, at is npos and substr clamps the huge count to the end of the text. Empty
    // text thus yields one empty part, which is why ParsePage checks the label field before
    // splitting it.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

std::vector<Sample> ParsePage(const std::string& page) {
  TempDir dir;
  WriteText(dir / "page.txt", page);
  const std::string command = "/usr/bin/python3 " QVMET_PARSER " " + (dir / "page.txt") + " > " +
                              (dir / "parsed.txt") + " 2> " + (dir / "error.txt");
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << ReadText(dir / "error.txt") << "\n--- the page:\n"
      << page;
  std::vector<Sample> samples;
  std::istringstream lines(ReadText(dir / "parsed.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    // Tab-separated fields: name, type, labels, value. Label values are in hex, so a comma, tab or
    // equals sign inside one cannot split the line.
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() != 4) {
      ADD_FAILURE() << "parser line: " << line;
      continue;
    }
    Sample s{fields[0], fields[1], {}, std::stod(fields[3])};
    if (!fields[2].empty())
      for (const std::string& pair : Split(fields[2], ',')) {
        const size_t eq = pair.find('=');
        s.labels[pair.substr(0, eq)] = Unhex(pair.substr(eq + 1));
      }
    samples.push_back(std::move(s));
  }
  return samples;
}

std::optional<double> Value(const std::vector<Sample>& samples, const std::string& name,
                            const Labels& labels) {
  for (const Sample& s : samples)
    if (s.name == name && s.labels == labels) return s.value;
  return std::nullopt;
}

}  // namespace qvmet
