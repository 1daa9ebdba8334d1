// The address the metrics are served on, and its listening socket. The
// address is an IP literal with a port, "127.0.0.1:9725" or "[::1]:9725";
// host names are refused rather than resolved, so that what the server
// listens on is exactly what the file says. Port 0 takes any free port
// (the log line names the one taken).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace metrics {

struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// False with `why` when `text` is not an IPv4 or bracketed IPv6 literal,
// a colon and a port from 0 to 65535.
bool ParseListenAddress(const std::string& text, ListenAddress* out, std::string* why);

// "127.0.0.1:9725", "[::1]:9725".
std::string FormatAddress(const sockaddr_storage& address);

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd = other.Release();
    }
    return *this;
  }
  int get() const { return fd; }
  int Release() {
    int released = fd;
    fd = -1;
    return released;
  }
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

 private:
  int fd = -1;
};

// A listening TCP socket on `address`, or an invalid one with `why` naming
// the call that failed and the system's reason ("bind: Address already in
// use"). `bound` gets the address it listens on (the port taken for 0).
UniqueFd Listen(const ListenAddress& address, sockaddr_storage* bound, std::string* why);

}  // namespace metrics
