#include "modules/metrics/listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace metrics {

namespace {

bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

std::string SystemError(const char* call) { return std::string(call) + ": " + strerror(errno); }

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress* out, std::string* why) {
  const char* const form = "; give an IP address and a port, as 127.0.0.1:9725 or [::1]:9725";
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *why = "'" + text + "' has no port" + form;
    return false;
  }
  std::string host = text.substr(0, colon);
  uint16_t port = 0;
  if (!ParsePort(text.substr(colon + 1), &port)) {
    *why = "'" + text.substr(colon + 1) + "' is not a port (0 to 65535)";
    return false;
  }
  *out = ListenAddress{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out->address);
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) {
      *why = "'" + host + "' is not an IPv6 address" + form;
      return false;
    }
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    out->length = sizeof(sockaddr_in6);
    return true;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out->address);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) {
    *why = "'" + host + "' is not an IP address (host names are not looked up)" + form;
    return false;
  }
  a4->sin_family = AF_INET;
  a4->sin_port = htons(port);
  out->length = sizeof(sockaddr_in);
  return true;
}

std::string FormatAddress(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a6->sin6_port));
  }
  const auto* a4 = reinterpret_cast<const sockaddr_in*>(&address);
  inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a4->sin_port));
}

UniqueFd Listen(const ListenAddress& address, sockaddr_storage* bound, std::string* why) {
  UniqueFd fd(socket(address.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    *why = SystemError("socket");
    return UniqueFd();
  }
  // A restart can bind again while connections of the last run wait out
  // TIME_WAIT; a second server on the same port is still refused.
  int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    *why = SystemError("setsockopt SO_REUSEADDR");
    return UniqueFd();
  }
  if (address.address.ss_family == AF_INET6 &&
      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    *why = SystemError("setsockopt IPV6_V6ONLY");
    return UniqueFd();
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    *why = SystemError("bind");
    return UniqueFd();
  }
  if (listen(fd.get(), 64) != 0) {
    *why = SystemError("listen");
    return UniqueFd();
  }
  socklen_t length = sizeof *bound;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(bound), &length) != 0) {
    *why = SystemError("getsockname");
    return UniqueFd();
  }
  return fd;
}

}  // namespace metrics
