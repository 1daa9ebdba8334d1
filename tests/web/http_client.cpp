/*
 * Performs one HTTP exchange with a server on loopback and splits the answer into status, headers
 * and body. Request opens a fresh socket, sends, reads until the peer closes or the time is up,
 * and notes with NowUs when body bytes came in; a chunked body then goes through Dechunk.
 * BasicAuth makes a complete header line to hand to Request in its headers. Calls share no state,
 * so tests may issue them in any order.
 */
#include "tests/web/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace qvweb {

// Wall-clock time, so that arrivals can be compared with stamps another component took since 1970;
// the read deadline uses the steady clock instead.
int64_t NowUs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
}

std::string BasicAuth(const std::string& user, const std::string& password) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over the other bits. "a:b" gives
    // 0x613A62, whose four groups of six bits are 24, 19, 41 and 34: "YTpi".
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < in.size() ? table[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? table[n & 63] : '=';
  }
  return "Authorization: Basic " + out;
}

namespace {

// Each round reads a hexadecimal size line, takes that many bytes and steps over the CRLF behind
// them: in "3\r\nabc\r\n0\r\n\r\n" the position moves from 0 to 8, where the zero size ends the
// loop. A body cut off before a size line's end yields what was decoded so far.
std::string Dechunk(const std::string& body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    const size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) break;
    const size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (n == 0) break;
    out += body.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
  return out;
}

}  // namespace

Response Request(int port, const std::string& method, const std::string& target,
                 const std::vector<std::string>& headers, const std::string& body, bool http10,
                 std::chrono::milliseconds readFor) {
  Response r;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  std::string request = method + " " + target + (http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n") +
                        "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const std::string& h : headers) request += h + "\r\n";
  // A POST without a body still states a length of 0, so the server need not guess whether one
  // follows.
  if (!body.empty() || method == "POST")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  // Without MSG_NOSIGNAL, a server that has already closed the connection would end the test
  // process with SIGPIPE.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  size_t headerEnd = std::string::npos;
  // One deadline covers the whole answer, so a stream that keeps sending is still cut off after
  // readFor.
  const auto deadline = std::chrono::steady_clock::now() + readFor;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
    // Searching all of raw, not just the new bytes, finds a blank line that was split between two
    // reads.
    if (headerEnd == std::string::npos) headerEnd = raw.find("\r\n\r\n");
    // The 4 is the blank line's own length. The lengths are running totals of the body as
    // received, before any dechunking, and the first may be 0.
    if (headerEnd != std::string::npos)
      r.arrivals.emplace_back(NowUs(), raw.size() - headerEnd - 4);
  }
  close(fd);
  if (headerEnd == std::string::npos) return r;
  const std::string head = raw.substr(0, headerEnd);
  r.body = raw.substr(headerEnd + 4);
  size_t eol = head.find("\r\n");
  const std::string statusLine = head.substr(0, eol);
  // In "HTTP/1.1 200 OK" the code takes positions 9 to 11, hence at least 12 characters.
  if (statusLine.size() >= 12) r.status = std::stoi(statusLine.substr(9, 3));
  // Here eol is the CRLF in front of the next header line; it is npos at once when the status line
  // stands alone.
  while (eol != std::string::npos) {
    const size_t next = head.find("\r\n", eol + 2);
    const std::string line =
        head.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      std::string& slot = r.headers[name];
      slot = slot.empty() ? value : slot + "\n" + value;
    }
    eol = next;
  }
  if (r.headers["transfer-encoding"] == "chunked") r.body = Dechunk(r.body);
  return r;
}

}  // namespace qvweb
