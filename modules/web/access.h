// Who a request is from: a session cookie ("qv_session") or HTTP Basic
// credentials, checked against the users of web.conf, with failed password
// checks (form or Basic) counted by the login limiter and logged by user
// name and address, never with the password. Any thread; the parts lock
// themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modules/web/login_limiter.h"
#include "modules/web/sessions.h"
#include "modules/web/users.h"

namespace web {

constexpr const char* SESSION_COOKIE = "qv_session";

struct Credentials {
  const char* cookie = nullptr;         // the Cookie header, or null
  const char* authorization = nullptr;  // the Authorization header, or null
  std::string address;                  // the client's IP address
};

struct Identity {
  enum Kind { NONE, SESSION, BASIC, LIMITED } kind = NONE;
  std::string user;
  std::optional<Session> session;  // SESSION
  int64_t retryAfter = 0;          // LIMITED: seconds
};

// Seconds on the monotonic clock.
int64_t MonotonicSeconds();
// The value of cookie `name` in a Cookie header, or "".
std::string CookieValue(const char* header, const std::string& name);
// A user name as it may appear in a log line: printable ASCII, at most 64.
std::string LoggableName(const std::string& name);

class Access {
 public:
  Access(Users users, int64_t sessionSeconds) : users(std::move(users)), sessions(sessionSeconds) {}

  // The cookie's session if it is live, else Basic credentials if given
  // and right (or LIMITED while their address or user is locked).
  Identity Identify(const Credentials& c);
  // A form login: a new session, LIMITED, or NONE for wrong credentials.
  Identity Login(const std::string& address, const std::string& user, const std::string& password);
  void Logout(const std::string& sessionId) { sessions.End(sessionId); }
  int64_t sessionSeconds() const { return sessions.lifetime(); }
  size_t userCount() const { return users.count(); }

 private:
  Identity Check(const std::string& address, const std::string& user, const std::string& password,
                 const char* how);

  Users users;
  Sessions sessions;
  LoginLimiter limiter;
};

}  // namespace web
