// The metrics module's parts that need no core: the UTF-8 repair that keeps
// every page readable, and the listen address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "modules/metrics/exposition.h"
#include "modules/metrics/listen_socket.h"

namespace {

// Expects one replacement character for each malformed byte, not one for each broken sequence: the
// two bytes left of a cut three-byte character give two. Valid sequences of two, three and four
// bytes must pass unchanged.
TEST(MetricsUtf8, MalformedBytesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  // Some inputs are split into two literals because a hex escape takes in every hex digit that
  // follows, so the "b" after \xFF would become part of it.
  const struct {
    std::string in, out;
  } cases[] = {
      {"front-door", "front-door"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\x80start", R + "start"},           // a continuation byte alone
      {"end\xE2\x82", "end" + R + R},       // cut inside a character
      {"\xC0\x80", R + R},                  // overlong NUL
      {"\xE0\x80\xAF", R + R + R},          // overlong '/'
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xC3"
       "A",
       R + "A"},  // a lead byte before ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::ValidUtf8(c.in), c.out) << c.in;
}

// Port 0 is accepted while 65536, a sign and a hex prefix are refused. IPv6 needs brackets, since
// "::1:80" does not show where the address ends.
TEST(MetricsListen, AddressesAreIpLiteralsWithAPort) {
  const struct {
    const char* text;
    int family;  // 0: refused
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:9725", AF_INET, 9725},
      {"0.0.0.0:0", AF_INET, 0},
      {"[::1]:80", AF_INET6, 80},
      {"[::]:65535", AF_INET6, 65535},
      {"", 0, 0},
      {"9725", 0, 0},
      {"127.0.0.1:", 0, 0},
      {"127.0.0.1:65536", 0, 0},
      {"127.0.0.1:-1", 0, 0},
      {"127.0.0.1:0x10", 0, 0},
      {"localhost:9725", 0, 0},
      {"::1:80", 0, 0},
      {"[::1]", 0, 0},
      {"[zz]:80", 0, 0},
      {"127.1:80", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    metrics::ListenAddress address;
    std::string why;
    const bool ok = metrics::ParseListenAddress(c.text, &address, &why);
    EXPECT_EQ(ok, c.family != 0) << why;
    if (!ok) {
      // A refusal must also give a reason.
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(address.address.ss_family, c.family);
    const uint16_t port = c.family == AF_INET
                              ? reinterpret_cast<const sockaddr_in*>(&address.address)->sin_port
                              : reinterpret_cast<const sockaddr_in6*>(&address.address)->sin6_port;
    // The socket structures hold the port in network byte order.
    EXPECT_EQ(ntohs(port), c.port);
    // Formatting must give back the exact input, so accepted cases have to be written in canonical
    // form.
    EXPECT_EQ(metrics::FormatAddress(address.address), c.text);
  }
}

}  // namespace
